#pragma once
// Introspection: the resolvers of __schema, __type and the introspection
// types, which every executor installs.

#include <functional>

#include "graphql/execution.hpp"

namespace nw::graphql {

void InstallIntrospection(const Schema& schema, const std::function<void(const FieldDef*, Resolver)>& install);

}  // namespace nw::graphql
