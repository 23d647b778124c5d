#pragma once
// An upward include written with angle brackets: the check must refuse it too.
#include <http/route.hpp>
