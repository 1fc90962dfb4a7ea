// SCSI codecs in one include.
#pragma once
#include "scsi/bytes.h"
#include "scsi/cdb.h"
#include "scsi/inquiry.h"
#include "scsi/opcodes.h"
#include "scsi/sense.h"
