/* libtarnova: the public interface. */
#ifndef TARNOVA_TARNOVA_H
#define TARNOVA_TARNOVA_H

#include <tarnova/records.h>
#include <tarnova/status.h>
#include <tarnova/conf.h>
#include <tarnova/fip_devctl.h>
#include <tarnova/context.h>
#include <tarnova/tls.h>
#include <tarnova/install.h>
#include <tarnova/vda.h>
#include <tarnova/fipcontext.h>
#include <tarnova/fipcode.h>
#include <tarnova/tn.h>
#include <tarnova/tn_ops.h>
#include <tarnova/tn_file.h>
#include <tarnova/dump.h>
#include <tarnova/opcua.h>
#include <tarnova/conversion.h>

#endif
