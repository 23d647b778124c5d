#pragma once
// The REST layer may include the records.
#include "model/record.hpp"
