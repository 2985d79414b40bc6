// Everything of the core types module in one include.
#pragma once

#include "pkg/nyrda/db_value.h"
#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/errors.h"
#include "pkg/nyrda/id_version.h"
#include "pkg/nyrda/metainfo.h"
#include "pkg/nyrda/node_id.h"
#include "pkg/nyrda/object.h"
#include "pkg/nyrda/piece_id.h"
#include "pkg/nyrda/redundancy.h"
#include "pkg/nyrda/serial_number.h"
