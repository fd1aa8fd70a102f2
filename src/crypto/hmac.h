#pragma once
// hmacSHA1 is declared in encode.h with the other digests; this header
// exists so that callers can include the name they look for.
#include "crypto/encode.h"
