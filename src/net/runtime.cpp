#include "net/runtime.hpp"
