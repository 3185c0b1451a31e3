// The parking accounting of the input loop as sequences of its steps: threads that park,
// signals and the wake-ups owed for them, signals taken, threads that leave at the end of
// input or when their idle time runs out, and the main thread, which is never spare.

#include "mcp/parking.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace mcp {
namespace {

// The main thread has operations of its own because park, take_signal and leave are told by a bool
// whether it is the caller; signal and take_owed take no such argument.
enum class Op { park, park_main, signal, take, take_main, leave, leave_main, send_owed };

// One call and the state expected right after it. For an op whose call returns nothing, parked and
// spare carry the whole expectation.
struct Step {
  Op op;
  std::size_t result;  // signal and take: 1 for true; send_owed: the wake-ups; else 0
  std::size_t parked, spare;
};

// Steps run on one object and build on each other, so adding or removing one shifts the counts
// expected of the steps after it.
struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

// Folds the different return types into one number that the test can compare. For park and leave
// the comma operator makes the call first and then yields 0.
std::size_t apply(workers::Parking& parking, Op op) {
  switch (op) {
    case Op::park:
      return parking.park(false), 0;
    case Op::park_main:
      return parking.park(true), 0;
    case Op::signal:
      return parking.signal() ? 1 : 0;
    case Op::take:
      return parking.take_signal(false) ? 1 : 0;
    case Op::take_main:
      return parking.take_signal(true) ? 1 : 0;
    case Op::leave:
      return parking.leave(false), 0;
    case Op::leave_main:
      return parking.leave(true), 0;
    case Op::send_owed:
      return parking.take_owed();
  }
  return 0;
}

TEST(Parking, SequencesOfParkingSignallingAndLeaving) {
  // A signal lowers parked at once, before any thread takes it: three parks and two signals leave
  // 1, and send_owed then gives 2. Signals and owed wake-ups are counted apart, so in the last
  // sequence take_main succeeds while the wake-up is still owed. Spare leaves out the main thread
  // only while it waits: with one other thread parked, a signal brings spare from 1 to 0, and
  // take_main brings it back to 1.
  const std::vector<Sequence> sequences = {
      {"with none parked, a signal is refused and nothing is owed",
       {{Op::signal, 0, 0, 0}, {Op::send_owed, 0, 0, 0}, {Op::take, 0, 0, 0}}},
      {"a parked thread is signalled, woken once, and takes the signal once",
       {{Op::park, 0, 1, 1},
        {Op::signal, 1, 0, 0},
        {Op::signal, 0, 0, 0},
        {Op::send_owed, 1, 0, 0},
        {Op::send_owed, 0, 0, 0},
        {Op::take, 1, 0, 0},
        {Op::take, 0, 0, 0}}},
      {"wake-ups owed for several signals go out together",
       {{Op::park, 0, 1, 1},
        {Op::park, 0, 2, 2},
        {Op::park, 0, 3, 3},
        {Op::signal, 1, 2, 2},
        {Op::signal, 1, 1, 1},
        {Op::send_owed, 2, 1, 1},
        {Op::take, 1, 1, 1},
        {Op::take, 1, 1, 1},
        {Op::take, 0, 1, 1}}},
      {"the main thread parked alone is no spare",
       {{Op::park_main, 0, 1, 0}, {Op::leave_main, 0, 0, 0}}},
      {"the main thread signalled alone: no spare, and the count does not wrap",
       {{Op::park_main, 0, 1, 0},
        {Op::signal, 1, 0, 0},
        {Op::send_owed, 1, 0, 0},
        {Op::take_main, 1, 0, 0},
        {Op::park_main, 0, 1, 0}}},
      {"the main thread and another, the other takes the signal",
       {{Op::park_main, 0, 1, 0},
        {Op::park, 0, 2, 1},
        {Op::signal, 1, 1, 0},
        {Op::take, 1, 1, 0},
        {Op::leave_main, 0, 0, 0}}},
      {"the main thread and another, the main thread takes the signal",
       {{Op::park, 0, 1, 1},
        {Op::park_main, 0, 2, 1},
        {Op::signal, 1, 1, 0},
        {Op::take_main, 1, 1, 1},
        {Op::leave, 0, 0, 0}}},
      {"idle threads beyond the main one leave one by one",
       {{Op::park_main, 0, 1, 0},
        {Op::park, 0, 2, 1},
        {Op::park, 0, 3, 2},
        {Op::park, 0, 4, 3},
        {Op::leave, 0, 3, 2},
        {Op::leave, 0, 2, 1},
        {Op::leave, 0, 1, 0}}},
      {"at the end of input the signalled take their signals, the rest leave",
       {{Op::park, 0, 1, 1},
        {Op::park, 0, 2, 2},
        {Op::park_main, 0, 3, 2},
        {Op::signal, 1, 2, 1},
        {Op::take_main, 1, 2, 2},
        {Op::leave, 0, 1, 1},
        {Op::leave, 0, 0, 0},
        {Op::send_owed, 1, 0, 0}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    // A new object for each sequence, so that no signal or owed wake-up carries over.
    workers::Parking parking;
    for (std::size_t n = 0; n < sequence.steps.size(); ++n) {
      SCOPED_TRACE("step " + std::to_string(n + 1));
      const Step& step = sequence.steps[n];
      // The op has to run before the counts are read. A mismatch doesn't stop the sequence, so one
      // wrong count can show again in later steps: look at the first step reported.
      EXPECT_EQ(apply(parking, step.op), step.result);
      EXPECT_EQ(parking.parked(), step.parked);
      EXPECT_EQ(parking.spare(), step.spare);
    }
  }
}

}  // namespace
}  // namespace mcp
