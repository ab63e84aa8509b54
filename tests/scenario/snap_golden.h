// Snapshots of a running device's displays, and their comparison with a reviewed golden picture.
#pragma once

#include "device_session.h"

#include <gtest/gtest.h>

#include <string>

// `snap DISPLAY` into a new file of the test's temporary folder; "" (and a failure) when refused.
std::string device_snap_file(DeviceSession& device, const std::string& display);

// The picture SNAP compared pixel by pixel with GOLDEN; the failure says how many pixels differ and the
// first. With UPDATE_VARIABLE=1 in the environment the snapshot is written as the new golden instead.
::testing::AssertionResult snap_matches_golden(const std::string& snap, const std::string& golden,
                                               const char* update_variable);
