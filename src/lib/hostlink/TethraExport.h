/* Marks the public interface of libtethra; everything else is hidden. */
#ifndef TETHRA_EXPORT_H
#define TETHRA_EXPORT_H

#define TETHRA_EXPORT __attribute__((visibility("default")))

#endif
