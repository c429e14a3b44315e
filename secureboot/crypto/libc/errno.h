/* The crypto library reads and sets errno only around system calls it is built without. */
#ifndef FW_CRT_ERRNO_H
#define FW_CRT_ERRNO_H
#define EINVAL 22
#define ENOMEM 12
#endif
