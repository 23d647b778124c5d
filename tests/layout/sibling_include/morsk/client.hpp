#pragma once
// A client that reaches into a sibling of its own layer: the check must refuse it.
#include "varnu/answer.hpp"
