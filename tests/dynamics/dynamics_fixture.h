// A freshly reset model instance for the dynamics tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "instance/model_instance.h"
#include "step/step.h"

namespace ugv {

class DynamicsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TheModel = ModelInstance{};
        ResetModel(m);
    }
    // Commands through PwmInputs (left pair, right pair) with CopterData[0] = 1.
    void Drive(double left, double right) {
        m.Inputs.PwmInputs[0] = left;
        m.Inputs.PwmInputs[1] = right;
        m.Inputs.CopterData[0] = 1.0;
    }
    void Steps(int n) {
        for (int k = 0; k < n; ++k) StepModel(m);
    }
    // Puts the vehicle high above the terrain: no contact forces.
    void Airborne() { m.States.X[kPositionStates + 2] = -10.0; }
    ModelInstance& m = TheModel;
};

}  // namespace ugv
