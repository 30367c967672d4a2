#pragma once

// One visitor from several lambdas, for std::visit over a variant:
//   std::visit(base::Overloaded{[](const A&) {...}, [](const B&) {...}}, value);

namespace fenra::base {

template <typename... Fn>
struct Overloaded : Fn... {
  using Fn::operator()...;
};
template <typename... Fn>
Overloaded(Fn...) -> Overloaded<Fn...>;

}  // namespace fenra::base
