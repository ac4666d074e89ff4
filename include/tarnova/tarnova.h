/* libtarnova: the public interface. */
#ifndef TARNOVA_TARNOVA_H
#define TARNOVA_TARNOVA_H

#include <tarnova/records.h>
#include <tarnova/status.h>

#endif
