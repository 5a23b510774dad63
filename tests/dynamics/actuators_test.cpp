/*
 * Checks the path from a host command to a channel's lag state by running output passes and steps
 * on the shared model. A single pass is enough to see the selected command, the demand and the
 * lag's derivative; the tests of decay and settling need whole steps, because the integration
 * moves the states there. ResetModel clears the inputs but keeps the parameters, so commands are
 * set after a reset and default commands or initial speeds may be set before it.
 */
#include "dynamics/actuators.h"

#include <cmath>
#include <limits>

#include "dynamics_fixture.h"

namespace ugv {
namespace {

using ActuatorTest = DynamicsTest;

// Channel demand per unit of command, and below it the lag's time constant in seconds. The
// expected values are built from these copies, so a different gain or time constant in the model
// fails the tests.
constexpr double kGain = 842.1;
constexpr double kTau = 0.0214;

TEST_F(ActuatorTest, ClampGateAndGain) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double command;
        double demand;
    } cases[] = {
        {0.049, 0.0},           {-0.049, 0.0},          {0.05, 0.05 * kGain},
        {-0.05, -0.05 * kGain}, {0.5, 0.5 * kGain},     {2.0, 0.95 * kGain},
        {-2.0, -0.95 * kGain},  {0.0, 0.0},
    };
    // Commands smaller than 0.05 in magnitude give no demand, 0.05 itself passes, and larger ones
    // are limited to 0.95: a command of 2.0 gives 0.95 * 842.1 = 799.995.
    for (const auto& c : cases) {
        ResetModel(m);
        Drive(c.command, 0.0);
        RunOutputPass(m);
        // The lag starts at 0, so the derivative is demand / tau.
        EXPECT_EQ(m.Signals.Actuators.ChannelDerivative[0], (c.demand - 0.0) / kTau) << c.command;
        EXPECT_EQ(m.Signals.Actuators.ChannelDerivative[1], (c.demand - 0.0) / kTau) << c.command;
    }
    ResetModel(m);
    Drive(nan, 0.0);
    StepModel(m);
    // NaN gets through both the limit and the gate and reaches the lag state of a left channel,
    // while the right side, commanded with 0, stays exactly 0.
    EXPECT_TRUE(std::isnan(m.States.X[ActuatorLagState(1)]));
    EXPECT_EQ(m.States.X[ActuatorLagState(3)], 0.0);
}

TEST_F(ActuatorTest, CommandSelectionAndRouting) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < 16; ++i) {
        // Defaults are negative and host commands positive, so the sign of a channel's command
        // shows which source was selected.
        m.Parameters.Actuators.DefaultCommands[i] = -0.125 * (i + 1);
    }
    struct Case {
        double selector;
        double routing;
        double expected[8];
    };
    // PwmInputs[i] = 0.125 * (i + 1).
    const Case cases[] = {
        {0.0, 1.0, {-0.125, -0.25, -0.375, -0.5, -0.625, -0.75, -0.875, -1.0}},  // defaults
        {1.0, 0.5, {0.125, 0.125, 0.25, 0.25, 0.625, 0.75, 0.875, 1.0}},  // not above the threshold
        {1.0, 0.50001, {0.125, 0.25, 0.75, 0.875, 0.625, 0.75, 0.875, 1.0}},  // four drive commands
        {nan, nan, {0.125, 0.125, 0.25, 0.25, 0.625, 0.75, 0.875, 1.0}},  // NaN selects the host's
        {-1.0, 0.0, {0.125, 0.125, 0.25, 0.25, 0.625, 0.75, 0.875, 1.0}},
    };
    for (const Case& c : cases) {
        ResetModel(m);
        for (int i = 0; i < 16; ++i) m.Inputs.PwmInputs[i] = 0.125 * (i + 1);
        m.Inputs.CopterData[0] = c.selector;
        m.Inputs.CopterData[2] = c.routing;
        RunOutputPass(m);
        // With routing above 0.5, channels 1 to 4 take PwmInputs 0, 1, 5 and 6; otherwise inputs 0
        // and 1 each feed a pair. Channels 5 to 8 take inputs 4 to 7 either way.
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(m.Signals.Actuators.ChannelCommand[k], c.expected[k])
                << "selector " << c.selector << " routing " << c.routing << " channel " << k + 1;
        }
    }
}

TEST_F(ActuatorTest, FirstOrderLagReaches63PercentAfterOneTimeConstant) {
    Drive(0.5, 0.5);
    const double demand = 0.5 * kGain;
    // 0.0214 s lies between step 21 and step 22.
    Steps(21);
    const double at21 = m.States.X[ActuatorLagState(1)] / demand;
    StepModel(m);
    const double at22 = m.States.X[ActuatorLagState(1)] / demand;
    EXPECT_LT(at21, 1.0 - std::exp(-1.0));
    EXPECT_GT(at22, 1.0 - std::exp(-1.0));
    EXPECT_NEAR(at22, 1.0 - std::exp(-0.022 / kTau), 1e-7);  // RK4 error
    // Two more seconds are over 90 time constants, so nothing measurable is left of the transient.
    Steps(2000);
    EXPECT_NEAR(m.States.X[ActuatorLagState(4)], demand, 1e-9);
}

TEST_F(ActuatorTest, InitialInputsLoadOnTheFirstPassOnly) {
    m.Parameters.Actuators.InitialInputs[0] = 50.0;
    m.Parameters.Actuators.InitialInputs[7] = -20.0;
    ResetModel(m);
    // A lone output pass loads the initial speeds into the states but leaves the pending flags
    // set; StepModel clears them after its major pass.
    RunOutputPass(m);
    EXPECT_EQ(m.Signals.Actuators.ChannelSpeed[0], 50.0);
    EXPECT_EQ(m.Signals.Actuators.ChannelSpeed[7], -20.0);
    EXPECT_EQ(m.States.X[ActuatorLagState(1)], 50.0);  // channel 1 is state 35
    EXPECT_EQ(m.States.X[35], 50.0);
    // The lag states run backwards: channel 1 is state 35 and channel 8 is state 28.
    EXPECT_EQ(m.States.X[28], -20.0);
    ResetModel(m);
    // After 0.01 s about 50 * exp(-0.01 / 0.0214) = 31 should be left.
    Steps(10);
    // Decaying towards the zero default command, not reloaded.
    EXPECT_LT(m.States.X[ActuatorLagState(1)], 50.0);
    EXPECT_GT(m.States.X[ActuatorLagState(1)], 0.0);
    EXPECT_EQ(m.Work.Actuators.ActuatorInitPending[0], 0);
}

}  // namespace
}  // namespace ugv
