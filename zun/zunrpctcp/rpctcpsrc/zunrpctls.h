#pragma once

#include <string>

// TLS for a connection of zunrpcTcpXport (openClient and openServer with
// settings): PEM files, read and checked as the transport opens, before any
// connect or listen. TLS 1.3 is preferred and 1.2 the least accepted; the
// bytes inside are the same as without TLS.
//
//   zunrpcTlsSettings tls;
//   tls.caFile = "ca.pem";                 // trusted to sign the peer's certificate
//   tls.certFile = "client.pem";           // only when the server asks for one
//   tls.keyFile = "client-key.pem";
//   auto x = zunrpcTcpXport::openClient("db1", port, gvtTimeval{10, 0}, tls);
struct zunrpcTlsSettings {
  // The CAs trusted to sign the peer's certificate: a PEM file of one or
  // more certificates. Required.
  std::string caFile;
  // This end's certificate chain (PEM, leaf first) and its private key
  // (PEM, PKCS#8 "BEGIN PRIVATE KEY", RSA or EC). A server needs them; a
  // client has them when a server asks for a client certificate.
  std::string certFile;
  std::string keyFile;
  // A server's: refuse a client that has no certificate signed by caFile.
  bool requireClientCert = false;
  // A client's: the name the server's certificate must be for; empty for
  // the host given to connect. An IPv4 or IPv6 address is checked against
  // the certificate's IP names, any other name against its DNS names (a
  // wildcard only as the whole left-most label; the common name only when
  // it has no alternative names), and sent to the server (SNI).
  std::string serverName;
};
