#include "zunrpctrace.h"

#include <iostream>

#include "gvtenv.h"

#ifndef ZUNRPC_NO_TRACE
const bool zunrpcTraceOn = Getenv("DUMPIT") != nullptr;
#endif

namespace zunrpcTrace {
namespace {

std::ostream& out() { return std::cerr; }
void End() { out() << std::endl; }
const char* BoolText(unsigned char v) { return v ? "true" : "false"; }

// The two 32-bit halves in lowercase hexadecimal; the stream is left in
// decimal afterwards.
void Halves(uint64_t v) {
  out() << " MSW = " << std::hex << static_cast<uint32_t>(v >> 32) << " LSW = "
        << static_cast<uint32_t>(v) << std::dec;
}

}  // namespace

void Name(const char* op) {
  out() << op;
  End();
}

void SendBool(const char* op, unsigned char v) {
  out() << op << " (" << BoolText(v) << ")";
  End();
}

void SendByte(const char* op, signed char v) {
  out() << op << " (" << static_cast<char>(v) << ")";
  End();
}

void SendNumber(const char* op, int64_t v) {
  out() << op << " (" << v << ")";
  End();
}

void SendReal(const char* op, double v) {
  out() << op << " (" << v << ")";
  End();
}

void SendString(const xstring& v) {
  out() << "sendString (\"" << v << "\")";
  End();
}

void SendHandle(uint64_t v) {
  out() << "sendHandle (";
  Halves(v);
  out() << ")";
  End();
}

void SendNil(const char* op) {
  out() << op << " (nil)";
  End();
}

void SendOptString(const xstring& v) {
  out() << "sendOptString (" << v << ")";
  End();
}

void SendOptHandle(uint64_t v) {
  out() << "sendOptHandle (" << (v == 0 ? "nil" : "") << ")";
  End();
}

void RecvBool(const char* op, unsigned char v) {
  out() << op << ": " << BoolText(v);
  End();
}

void RecvByte(const char* op, signed char v) {
  out() << op << ": " << static_cast<char>(v);
  End();
}

void RecvNumber(const char* op, int64_t v) {
  out() << op << ": " << v;
  End();
}

void RecvReal(const char* op, double v) {
  out() << op << ": " << v;
  End();
}

void RecvString(const xstring& v) {
  out() << "recvString: \"" << v << "\"";
  End();
}

void RecvHandle(uint64_t v) {
  out() << "recvHandle: ";
  Halves(v);
  End();
}

}  // namespace zunrpcTrace
