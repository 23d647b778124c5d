#pragma once
// A record that reaches up into the REST layer: the check must refuse it.
#include "http/route.hpp"
