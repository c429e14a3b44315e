/* The time of day for the crypto library: seconds since 1970 from the firmware's clock. */
#ifndef FW_CRT_TIME_H
#define FW_CRT_TIME_H
#include <stddef.h>
typedef long long time_t;
struct tm {
  int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
#ifdef __cplusplus
extern "C" {
#endif
unsigned int CrtTime(unsigned int *Out);
#ifdef __cplusplus
}
#endif
#endif
