#include "internal/disks/disk.hpp"
