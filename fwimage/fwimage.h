// Firmware images for the player's system area: S-record and raw files, their
// version numbers, the boot transform and sample files.
#pragma once
#include "fwimage/boot_transform.h"
#include "fwimage/image.h"
#include "fwimage/raw_image.h"
#include "fwimage/sample.h"
#include "fwimage/srecord_convert.h"
#include "fwimage/srecord_error_text.h"
#include "fwimage/srecord_reader.h"
#include "fwimage/versions.h"
