#include <gtest/gtest.h>

#include <thread>

#include "logger/channel.hpp"

namespace kova::logger {
namespace {

using namespace std::chrono_literals;

TEST(Channel, FullClosedAndBatches) {
    auto ch = std::make_shared<Channel<int>>(2);
    auto rx = std::make_unique<Receiver<int>>(ch);
    Sender<int> tx(ch);
    int v = 1;
    EXPECT_EQ(tx.try_send(v), SendStatus::Ok);
    v = 2;
    EXPECT_EQ(tx.try_send(v), SendStatus::Ok);
    v = 3;
    EXPECT_EQ(tx.try_send(v), SendStatus::Full);

    std::vector<int> got;
    EXPECT_EQ(rx->recv_batch(got, 1ms), RecvStatus::Got);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    got.clear();
    EXPECT_EQ(rx->recv_batch(got, 1ms), RecvStatus::Empty);

    rx.reset();
    EXPECT_EQ(tx.try_send(v), SendStatus::Closed);
    EXPECT_EQ(tx.send(v), SendStatus::Closed);
}

TEST(Channel, ClosedForReceiverOnceEverySenderIsGone) {
    auto ch = std::make_shared<Channel<int>>(4);
    Receiver<int> rx(ch);
    std::vector<int> got;
    {
        Sender<int> tx(ch);
        Sender<int> copy(tx);
        int v = 7;
        copy.try_send(v);
    }
    EXPECT_EQ(rx.recv_batch(got, 1ms), RecvStatus::Got);  // what was queued is still delivered
    got.clear();
    EXPECT_EQ(rx.recv_batch(got, 10s), RecvStatus::Closed);
}

TEST(Channel, ZeroCapacityIsARendezvous) {
    auto ch = std::make_shared<Channel<int>>(0);
    Receiver<int> rx(ch);
    Sender<int> tx(ch);
    int v = 1;
    EXPECT_EQ(tx.try_send(v), SendStatus::Full);  // nobody waiting

    // A blocking send goes through once the receiver waits.
    std::thread producer([&] {
        int w = 2;
        EXPECT_EQ(tx.send(w), SendStatus::Ok);
    });
    std::vector<int> got;
    while (got.empty()) rx.recv_batch(got, 50ms);
    producer.join();
    EXPECT_EQ(got, std::vector<int>{2});
}

TEST(Channel, BlockedSenderWakesWhenReceiverGoes) {
    auto ch = std::make_shared<Channel<int>>(1);
    auto rx = std::make_unique<Receiver<int>>(ch);
    Sender<int> tx(ch);
    int v = 1;
    ASSERT_EQ(tx.try_send(v), SendStatus::Ok);
    std::thread producer([&] {
        int w = 2;
        EXPECT_EQ(tx.send(w), SendStatus::Closed);
    });
    std::this_thread::sleep_for(20ms);
    rx.reset();
    producer.join();
}

}  // namespace
}  // namespace kova::logger
