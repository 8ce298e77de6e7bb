// Test seams: the one instance, every seam at the engine's own behaviour.
// Owns testSeams. Prefix: none.
#include "ext/exTestSeams.h"

TestSeams testSeams;
