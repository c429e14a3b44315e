/*
 * Maps the standard variable-argument names onto the compiler's built-ins, so no run-time code is
 * needed.
 */
#ifndef FW_CRT_STDARG_H
#define FW_CRT_STDARG_H
typedef __builtin_va_list va_list;
#define va_start(List, Last) __builtin_va_start(List, Last)
#define va_end(List) __builtin_va_end(List)
#define va_arg(List, Type) __builtin_va_arg(List, Type)
#define va_copy(To, From) __builtin_va_copy(To, From)
#endif
