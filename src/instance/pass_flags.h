// What one output pass computes: formed once at the start of each pass by the
// step and handed to every stage, which reads the members it needs.
#pragma once

namespace ugv {

struct PassFlags {
    bool Major;         // the major pass; false in the three minor passes of RK4
    bool Due250Hz;      // major pass of a step whose 250 Hz counter is 0
    bool Due100Hz;      // major pass of a step whose 100 Hz counter is 0
    bool Due5Hz;        // major pass of a step whose 5 Hz counter is 0
    bool WriteRecords;  // the pass also computes what only the records read
};

}  // namespace ugv
