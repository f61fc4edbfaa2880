// The operation registry over the families' tables.

#include "Platform/CoreML/Mil/OpRegistry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace coreml::mil {
namespace {

// Every family's table reaches the shared registry, and no two families claim one name (the
// shared registry would throw while it is built).
TEST(OpRegistry, HoldsEveryFamilyOnce) {
    const OpRegistry& registry = OpRegistry::shared();
    std::size_t total = 0;
    for (const OpTable& table : {elementwiseOps(), reductionOps(), linearAlgebraOps(), convolutionOps(),
                                 normalizationOps(), shapeOps(), gatherScatterOps(), recurrentOps(), attentionOps(),
                                 constexprOps(), stateOps()}) {
        ASSERT_FALSE(table.empty());
        for (const NamedOpFactory& entry : table) {
            EXPECT_NE(registry.find(entry.name), nullptr) << entry.name;
            EXPECT_TRUE(entry.factory) << entry.name;
        }
        total += table.size();
    }
    EXPECT_EQ(registry.names().size(), total);
    EXPECT_EQ(registry.find("no_such_op"), nullptr);
}

TEST(OpRegistry, RefusesANameRegisteredTwice) {
    OpRegistry registry;
    registry.add(stateOps());
    EXPECT_THROW(registry.add("read_state", stateOps().front().factory), std::logic_error);
    EXPECT_THROW(registry.add(OpTable{{"fresh", stateOps().front().factory}, {"fresh", stateOps().back().factory}}),
                 std::logic_error);
}

}  // namespace
}  // namespace coreml::mil
