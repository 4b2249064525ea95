# Sourced by the update benchmarks: a release key of this run (key.pem in the
# working folder) and a signed update file whose body is random bytes.
#
#   signed_update_file SIZE_MIB OUT     sets $pub to the key's public half (base64)
signed_update_file() {
  local size_mib=$1 out=$2 sha os=linux arch
  openssl genpkey -algorithm ed25519 -out key.pem
  pub=$(openssl pkey -in key.pem -pubout -outform DER | tail -c 32 | base64)
  head -c $((size_mib << 20)) /dev/urandom > body
  sha=$(openssl dgst -sha256 -r body | cut -d' ' -f1)
  case $(uname -m) in x86_64) arch=amd64 ;; aarch64) arch=arm64 ;; *) arch=$(uname -m) ;; esac
  printf 'orvane-nvr-update 1\n{"version":"2026.12.900","time":"2026-12-01T10:00:00Z","os":"%s","arch":"%s","size":%d,"sha256":"%s"}\n' \
    "$os" "$arch" $((size_mib << 20)) "$sha" > head
  openssl pkeyutl -sign -rawin -inkey key.pem -in head -out sig
  { cat head; base64 -w0 sig; echo; cat body; } > "$out"
  rm body head sig
}
