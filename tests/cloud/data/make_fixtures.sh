#!/bin/sh
# Regenerates the signature fixtures with the openssl command-line tool.
# The tests never run this script; they read the committed output, so any
# change here means committing the new files as well.
#
#   msg.txt               the signed message
#   ec{256,384,521}.pub.pem  public keys; .sig.der the DER signature
#                         (for P-256 one whose r has a leading zero byte;
#                         the P-521 key's x has a zero top byte),
#                         .sig.raw the same signature as fixed-size r||s
#   rsa.pub.pem           RSA-2048 public key; rs{256,384,512}.sig PKCS#1 v1.5,
#                         ps256.sig PSS (salt = digest length, MGF1-SHA-256),
#                         ps256-maxsalt.sig PSS with the longest salt (refused)
#   ed25519.pub.pem, ed25519.sig  an Ed25519 key and signature (refused)
#   ec256.key.pem         plain PKCS#8 P-256 private key
#   ec256.enc.pem         the same key as encrypted PKCS#8 (AES-256-CBC),
#                         password "fixture-pass"
#   ec384.key.pem, rsa.key.pem  private keys the organisation key refuses
#   manifest.txt, manifest.sig  a text signed with ec256.key.pem (DER, base64url)
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT

printf 'kestrix signature fixture\n' > msg.txt

# der_to_raw SIG SIZE: the two INTEGERs of a DER ECDSA signature, each
# left-padded to SIZE bytes, concatenated.
der_to_raw() {
  openssl asn1parse -inform DER -in "$1" | awk '/INTEGER/ { sub(/.*:/, ""); print }' |
  while read -r hex; do
    printf "%0$(($2 * 2))s" "$hex" | tr ' ' 0
  done | xxd -r -p
}

for c in 256:prime256v1:32:sha256 384:secp384r1:48:sha384 521:secp521r1:66:sha512; do
  bits=${c%%:*}; rest=${c#*:}; curve=${rest%%:*}; rest=${rest#*:}; size=${rest%%:*}; md=${rest#*:}
  # For P-521, generate again until x has a zero top byte, so the key's x
  # reads shorter than 66 bytes and the verifier must pad it.
  while :; do
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$curve -out "$tmp/ec$bits.key"
    openssl pkey -in "$tmp/ec$bits.key" -pubout -out ec$bits.pub.pem
    [ $bits != 521 ] && break
    openssl pkey -pubin -in ec$bits.pub.pem -outform DER -out "$tmp/pub.der"
    [ "$(tail -c 132 "$tmp/pub.der" | xxd -l 1 -p)" = 00 ] && break
  done
  # For P-256, sign again until r has its top bit set, so its DER INTEGER
  # carries a leading zero byte (33 bytes) that the verifier must drop.
  while :; do
    openssl dgst -$md -sign "$tmp/ec$bits.key" -out ec$bits.sig.der msg.txt
    [ $bits != 256 ] && break
    [ "$(xxd -s 3 -l 1 -p ec$bits.sig.der)" = 21 ] && break
  done
  der_to_raw ec$bits.sig.der $size > ec$bits.sig.raw
done
cp "$tmp/ec384.key" ec384.key.pem

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key.pem
openssl pkey -in rsa.key.pem -pubout -out rsa.pub.pem
openssl dgst -sha256 -sign rsa.key.pem -out rs256.sig msg.txt
openssl dgst -sha384 -sign rsa.key.pem -out rs384.sig msg.txt
openssl dgst -sha512 -sign rsa.key.pem -out rs512.sig msg.txt
openssl dgst -sha256 -sign rsa.key.pem -sigopt rsa_padding_mode:pss \
  -sigopt rsa_pss_saltlen:digest -sigopt rsa_mgf1_md:sha256 -out ps256.sig msg.txt
openssl dgst -sha256 -sign rsa.key.pem -sigopt rsa_padding_mode:pss \
  -sigopt rsa_pss_saltlen:max -sigopt rsa_mgf1_md:sha256 -out ps256-maxsalt.sig msg.txt

openssl genpkey -algorithm ED25519 -out "$tmp/ed.key"
openssl pkey -in "$tmp/ed.key" -pubout -out ed25519.pub.pem
openssl pkeyutl -sign -rawin -inkey "$tmp/ed.key" -in msg.txt -out ed25519.sig

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ec256.key.pem
openssl pkcs8 -topk8 -v2 aes-256-cbc -in ec256.key.pem -passout pass:fixture-pass -out ec256.enc.pem

printf '{"gateId":"00112233445566778899aabbccddeeff","version":3}' > manifest.txt
openssl dgst -sha256 -sign ec256.key.pem manifest.txt | basenc --base64url -w0 | tr -d '=' > manifest.sig
