/* The crypto library is compiled against these headers only (no C library of the build
   machine or of the cross compiler): types from the compiler's predefined macros. */
#ifndef FW_CRT_STDDEF_H
#define FW_CRT_STDDEF_H
typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;
#ifndef __cplusplus
typedef __WCHAR_TYPE__ wchar_t;
#endif
#define NULL ((void *)0)
#define offsetof(Type, Member) __builtin_offsetof(Type, Member)
#endif
