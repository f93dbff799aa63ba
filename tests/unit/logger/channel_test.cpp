/*
 * Exercises the bounded message channel between logging callers and the writer. Sender and
 * Receiver handles share one Channel. try_send and send_record report Ok, Full or Closed, and
 * recv_batch moves the queued messages into a MsgBatch in send order. The tests cover how capacity
 * is counted, how closing from either end works once its last handle goes, the zero-capacity
 * rendezvous, and what happens to a Shutdown promise that was never read.
 */
#include "logger/details/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kova::logger {
namespace {

using namespace std::chrono_literals;

// Builds a Record message from a path and a line, moving both strings into it.
WriterMsg rec(std::string path, std::string line) {
  return {WriterMsg::Record{std::move(path), std::move(line)}};
}

TEST(Channel, FullClosedAndBatchesInOrder) {
  // Capacity 3: the Record a, the Flush and the record sent through send_record fill it, so the
  // fourth send in either form reports Full. send_record with false is the non-blocking form and
  // counts against the same capacity as try_send.
  auto ch = std::make_shared<Channel>(3);
  auto rx = std::make_unique<Receiver>(ch);
  Sender tx(ch);
  WriterMsg a = rec("/p/a", "one\n"), flush{WriterMsg::Flush{}}, c = rec("/p/c", "three\n"),
            d = rec("/d", "x\n");
  EXPECT_EQ(tx.try_send(a), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(flush), SendStatus::Ok);
  EXPECT_EQ(ch->send_record(false, "/p/c", "three\n"), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(d), SendStatus::Full);
  EXPECT_EQ(ch->send_record(false, "/d", "x\n"), SendStatus::Full);

  MsgBatch got;
  // One call hands over all three queued messages at once, Flush included, in the order they were
  // sent.
  EXPECT_EQ(rx->recv_batch(got, 1ms), RecvStatus::Got);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.item(0).kind, MsgBatch::Kind::Record);
  EXPECT_EQ(got.path(got.item(0)), "/p/a");
  EXPECT_EQ(got.line(got.item(0)), "one\n");
  EXPECT_EQ(got.item(1).kind, MsgBatch::Kind::Flush);
  EXPECT_EQ(got.path(got.item(2)), "/p/c");
  EXPECT_EQ(got.line(got.item(2)), "three\n");
  got.clear();
  // Nothing is left after the batch was taken, and a sender still exists, so the wait ends with
  // Empty rather than Closed.
  EXPECT_EQ(rx->recv_batch(got, 1ms), RecvStatus::Empty);

  // Dropping the only Receiver closes the channel for senders, so both the non-blocking and the
  // blocking send report Closed instead of Full or waiting.
  rx.reset();
  EXPECT_EQ(tx.try_send(d), SendStatus::Closed);
  EXPECT_EQ(tx.send(d), SendStatus::Closed);
}

TEST(Channel, ClosedForReceiverOnceEverySenderIsGone) {
  auto ch = std::make_shared<Channel>(4);
  Receiver rx(ch);
  MsgBatch got;
  {
    Sender tx(ch);
    // Copying a Sender adds a second handle; the receiver sees the channel as closed only after
    // both are destroyed at the end of this block.
    Sender copy(tx);
    WriterMsg m = rec("/p", "x\n");
    copy.try_send(m);
  }
  EXPECT_EQ(rx.recv_batch(got, 1ms), RecvStatus::Got);  // what was queued is still delivered
  got.clear();
  // With no senders left and nothing queued, recv_batch reports Closed rather than Empty.
  EXPECT_EQ(rx.recv_batch(got, 10s), RecvStatus::Closed);
}

TEST(Channel, ZeroCapacityIsARendezvous) {
  auto ch = std::make_shared<Channel>(0);
  Receiver rx(ch);
  Sender tx(ch);
  // With capacity 0 a non-blocking send succeeds only when a receiver is already waiting; none is,
  // so it reports Full.
  EXPECT_EQ(ch->send_record(false, "/p", "x\n"), SendStatus::Full);  // nobody waiting

  // A blocking send goes through once the receiver waits.
  std::thread producer([&] { EXPECT_EQ(ch->send_record(true, "/p", "y\n"), SendStatus::Ok); });
  MsgBatch got;
  while (got.empty()) rx.recv_batch(got, 50ms);
  // Joining after the batch arrived makes sure the blocking send has returned and its Ok check has
  // run.
  producer.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.line(got.item(0)), "y\n");
}

TEST(Channel, BlockedSenderWakesWhenReceiverGoes) {
  auto ch = std::make_shared<Channel>(1);
  auto rx = std::make_unique<Receiver>(ch);
  Sender tx(ch);
  ASSERT_EQ(ch->send_record(false, "/p", "x\n"), SendStatus::Ok);
  // The one slot is taken, so this blocking send waits. The sleep gives it time to start waiting
  // before the receiver goes, and it must then return Closed instead of blocking forever.
  std::thread producer([&] { EXPECT_EQ(ch->send_record(true, "/p", "y\n"), SendStatus::Closed); });
  std::this_thread::sleep_for(20ms);
  rx.reset();
  producer.join();
}

TEST(Channel, DiscardedShutdownReleasesItsAcknowledgement) {
  auto ch = std::make_shared<Channel>(1);
  auto rx = std::make_unique<Receiver>(ch);
  Sender tx(ch);
  std::promise<void> ack;
  auto acked = ack.get_future();
  // The Shutdown message carries a promise that the writer fulfils to acknowledge it.
  WriterMsg stop{WriterMsg::Shutdown{std::move(ack)}};
  ASSERT_EQ(tx.try_send(stop), SendStatus::Ok);
  rx.reset();  // the writer went away without reading it
  // Destroying the Receiver with the message still queued destroys the promise unfulfilled, so the
  // future throws std::future_error for a broken promise instead of waiting forever.
  EXPECT_THROW(acked.get(), std::future_error);
}

}  // namespace
}  // namespace kova::logger
