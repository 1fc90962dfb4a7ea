// The flash's logical format in one include.
#pragma once
#include "smartmedia/block_address.h"
#include "smartmedia/block_map.h"
#include "smartmedia/cis.h"
#include "smartmedia/ecc.h"
#include "smartmedia/spare.h"
#include "smartmedia/zones.h"
