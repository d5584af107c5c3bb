// The answers that several checks and the registration endpoint give alike.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "utils/restapiType.hpp"

namespace services {

// 500: a store could not be asked or written.
inline utils::ResponseError InternalError() {
  return {500, {{"Internal error"}, "Internal error please try again later", "InternalError"}};
}

// 400: fields of the registration request that are not acceptable, by label.
inline utils::ResponseError InvalidInput(std::vector<std::string> labels) {
  return {400, {std::move(labels), "Error in input data please check again", "InvalidInput"}};
}

}  // namespace services
