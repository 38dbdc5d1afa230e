// A visitor put together from lambdas, one for each alternative of a variant:
//
//   std::visit(Overloaded{[](const Online& e) { ... }, [](const Offline& e) { ... }}, event);
#pragma once

namespace vardune {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace vardune
