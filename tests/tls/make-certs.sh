#!/bin/bash
# Makes the certificates the TLS tests use, with Debian's openssl, in DIR
# (made if missing; files already there are made again):
#
#   ca.pem                 the test CA (EC P-256), ca-key.pem its key
#   server.pem, -key.pem   a server of the test CA: localhost, 127.0.0.1, ::1
#   client.pem, -key.pem   a client of the test CA (RSA 2048: both key kinds
#                          are covered)
#   expired.pem, -key.pem  like server.pem, but valid only in 2020
#   db2.pem, db2-key.pem   a server of the test CA for the name db2 alone
#   other-ca.pem           another CA, which nobody here trusts
#   rogue.pem, -key.pem    a server for localhost, signed by other-ca
#
# Every key is PKCS#8 PEM ("BEGIN PRIVATE KEY"), every certificate PEM;
# each leaf file holds the leaf alone (its CA is trusted directly).
#
#   tests/tls/make-certs.sh DIR
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: tests/tls/make-certs.sh DIR" >&2; exit 2; }
command -v openssl >/dev/null || { echo "make-certs: openssl is missing: apt-get install -y openssl" >&2; exit 1; }
dir=$1
mkdir -p "$dir"
cd "$dir"
work=$(mktemp -d ./.make-certs.XXXXXX)
trap 'rm -rf "$work"' EXIT

ec_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
rsa_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

# ca NAME SUBJECT: a self-signed CA certificate NAME.pem with key NAME-key.pem.
ca() {
  ec_key "$1-key.pem"
  openssl req -x509 -new -key "$1-key.pem" -out "$1.pem" -days 3650 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

# leaf NAME KEYKIND CA SUBJECT SAN USAGE [START END]: NAME.pem, signed by CA,
# valid from now for 10 days or from START to END (openssl ca's
# YYYYMMDDHHMMSSZ form).
leaf() {
  local name=$1 kind=$2 ca=$3 subject=$4 san=$5 usage=$6 start=${7:-} end=${8:-}
  "${kind}_key" "$name-key.pem"
  openssl req -new -key "$name-key.pem" -out "$work/$name.csr" -subj "$subject" 2>/dev/null
  cat >"$work/$name.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=$usage
${san:+subjectAltName=$san}
EXT
  if [[ -z $start ]]; then
    openssl x509 -req -in "$work/$name.csr" -CA "$ca.pem" -CAkey "$ca-key.pem" -CAcreateserial \
      -CAserial "$work/$ca.srl" -days 10 -extfile "$work/$name.ext" -out "$name.pem" 2>/dev/null
  else
    # openssl x509 cannot date a certificate in the past; openssl ca can.
    mkdir -p "$work/ca-$name"
    : >"$work/ca-$name/index.txt"
    cat >"$work/ca-$name/ca.cnf" <<CNF
[ca]
default_ca = this
[this]
database = $work/ca-$name/index.txt
new_certs_dir = $work/ca-$name
serial = $work/ca-$name/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
    echo 01 >"$work/ca-$name/serial"
    openssl ca -batch -config "$work/ca-$name/ca.cnf" -cert "$ca.pem" -keyfile "$ca-key.pem" \
      -in "$work/$name.csr" -startdate "$start" -enddate "$end" -extfile "$work/$name.ext" \
      -notext -out "$name.pem" 2>/dev/null
  fi
}

ca ca "/CN=zunjava test CA"
ca other-ca "/CN=zunjava other CA"
leaf server ec ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1" serverAuth
leaf client rsa ca "/CN=zunjava test client" "" clientAuth
leaf expired ec ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1" serverAuth 20200101000000Z 20200102000000Z
leaf db2 ec ca "/CN=db2" "DNS:db2" serverAuth
leaf rogue ec other-ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1" serverAuth
rm -f other-ca-key.pem
