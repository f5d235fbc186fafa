#pragma once
// Tables of cases: instances named after their rows, and rows printed as their names.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tavrin::test_support {

struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& row) const {
        return row.param.name;
    }
};

// A test file brings it in with `using test_support::PrintTo;` beside its rows, where
// GoogleTest's argument-dependent lookup finds it.
template <class Row>
requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

}  // namespace tavrin::test_support
