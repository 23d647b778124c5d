#pragma once
// The directory-account service as the service cell holds it.
#include "services/account/account_service.hpp"
