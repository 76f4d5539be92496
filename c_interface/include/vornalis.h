/* libvornalis: the C interface of the vornalis astrodynamics engine.
 *
 * Every export returns an integer code (0 success, negative failure) or a
 * pointer that is null on failure; the failure's message is read with
 * vornalis_last_error. Every array and string the library returns is freed
 * only through the matching free export. */
#ifndef VORNALIS_H
#define VORNALIS_H

#if defined(VORNALIS_BUILDING_LIBRARY)
#define VORNALIS_API __attribute__((visibility("default")))
#else
#define VORNALIS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* VORNALIS_H */
