#!/bin/sh
# Makes a test certificate authority and server certificates with openssl, for TLS tests:
#   make_test_certs.sh DIR
# DIR/ca.pem (the authority; tests put it on the card as the CA bundle), DIR/other_ca.pem (an
# authority that signed nothing here), and key and certificate pairs signed by ca.pem:
#   localhost.{key,pem}   DNS:localhost, DNS:files.test, IP:127.0.0.1
#   other.{key,pem}       DNS:other.test only
#   ip2.{key,pem}         IP:127.0.0.2 only
# DIR/rsa_ca.pem (an RSA-2048 authority) and rsa_localhost.{key,pem} (RSA-2048, the names of localhost,
# signed by rsa_ca.pem),
# and a client chain under ca.pem, in the file names the co-processor model reads (--tls-key DIR) and
# the Custom broker profile keeps: intermediate.{key,crt} (a CA signed by ca.pem, path length 0),
# device.{key,crt} (P-256, clientAuth, signed by the intermediate), root.crt (a copy of ca.pem).
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
days=30

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days $days \
    -subj "/CN=Test CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other_ca.key -out other_ca.pem \
    -days $days -subj "/CN=Other CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa_ca.key -out rsa_ca.pem -days $days -subj "/CN=Test RSA CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null

# server NAME CN SAN [CA [KEY OPTIONS]]
server() {
    name=$1
    cn=$2
    san=$3
    ca=${4:-ca}
    key=${5:-ec -pkeyopt ec_paramgen_curve:P-256}
    # shellcheck disable=SC2086 # the key options are words
    openssl req -newkey $key -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -out "$name.pem" -days $days \
        -extfile "$name.ext" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
}

server localhost localhost "DNS:localhost,DNS:files.test,IP:127.0.0.1"
server other other.test "DNS:other.test"
server ip2 127.0.0.2 "IP:127.0.0.2"
server rsa_localhost localhost "DNS:localhost,IP:127.0.0.1" rsa_ca rsa:2048

openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout intermediate.key -out intermediate.csr \
    -subj "/CN=Test Intermediate CA" 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n' > intermediate.ext
openssl x509 -req -in intermediate.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out intermediate.crt -days $days \
    -extfile intermediate.ext 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout device.key -out device.csr \
    -subj "/CN=Test Device" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' > device.ext
openssl x509 -req -in device.csr -CA intermediate.crt -CAkey intermediate.key -CAcreateserial -out device.crt \
    -days $days -extfile device.ext 2>/dev/null
rm -f intermediate.csr intermediate.ext device.csr device.ext
cp ca.pem root.crt
