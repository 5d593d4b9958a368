#ifndef KESTROVE_EXPORT_H
#define KESTROVE_EXPORT_H

/// Every symbol of the library is hidden unless marked with KESTROVE_EXPORT.
#if defined(_WIN32)
#if defined(KESTROVE_BUILDING_LIBRARY)
#define KESTROVE_EXPORT __declspec(dllexport)
#else
#define KESTROVE_EXPORT __declspec(dllimport)
#endif
#else
#define KESTROVE_EXPORT __attribute__((visibility("default")))
#endif

/// The version symbols keep plain, unmangled names so that any language can find them.
#ifdef __cplusplus
#define KESTROVE_EXTERN_C extern "C"
#else
#define KESTROVE_EXTERN_C extern
#endif

#endif
