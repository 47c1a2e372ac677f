// Parameterised cases carry their own name, which ctest -N lists and a
// failure shows.
#pragma once

#include <string>

#include <gtest/gtest.h>

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}
