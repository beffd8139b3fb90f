#pragma once
// The loopback test client lives in the test support library; this name is
// kept so tests written against it still build.
#include "testsupport/http_client.h"
