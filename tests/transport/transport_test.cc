// Smoke test: a listening and a connecting transport exchange a message.
#include <gtest/gtest.h>

#include <thread>

#include "zuntcpxport.h"

TEST(TransportSmoke, ClientAndServerExchangeAMessage) {
  auto server = zunrpcTcpXport::openServer(-1);
  ASSERT_NE(server->getPort(), 0);
  zunrpcSerializer wire;
  std::thread peer([&] {
    auto client = zunrpcTcpXport::openClient("127.0.0.1", server->getPort(), gvtTimeval{5, 0});
    client->useSerializer(&wire);
    client->sendCall();
    client->sendInt(7);
    client->sendString("abcd");
    client->sendFlush();
    EXPECT_EQ(client->recvMessage(), 2);
    EXPECT_EQ(client->recvReal(), 2.5);
    client->close();
  });
  server->awaitConnection();
  server->useSerializer(&wire);
  EXPECT_EQ(server->recvMessage(), 1);
  EXPECT_EQ(server->recvInt(), 7);
  EXPECT_EQ(server->recvString(), xstring("abcd"));
  server->sendReturn();
  server->sendReal(2.5);
  server->sendFlush();
  peer.join();
  try {
    server->recvMessage();
    FAIL() << "no failure at end of connection";
  } catch (xthrowable* e) {
    xcaught c(e);
    EXPECT_EQ(c->getZunTypeName(), xstring("xportXConnectionClosed"));
  }
  server->close();
}
