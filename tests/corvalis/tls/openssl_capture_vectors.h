#pragma once
// TLS 1.3 messages captured once from OpenSSL 3.0 ("openssl s_server" and
// "openssl s_client -msg") on 127.0.0.1, with a throwaway P-256 key that was
// not kept. Only public handshake bytes are here.
//   HelloRetryRequest flight: s_server -tls1_3 -groups P-256 -verify 1;
//     s_client -tls1_3 -groups X25519:P-256 -cert/-key (client certificate), then "K".
//   Early-data ticket: s_server -tls1_3 -early_data -max_early_data 16384; s_client -alpn h3.
//   unknown_ca: s_client -tls1_3 -verify_return_error.
// Handshake messages are framed (type, 24-bit length, body); alerts are the two bytes.

#include <string_view>

namespace corvalis::tls::openssl_capture {

// client ClientHello: first ClientHello, key share for X25519 only (204 bytes)
inline constexpr std::string_view kHrrClientHello1 =
    "010000c80303952034644dca633fe14e8d92edf8c1dec1a24c887ed2c997da4e02afa7b8735720d265eebb33367081f0"
    "9eea36eb8b0201644356bbd2f17aa2c140edb3536ecb14000813021303130100ff01000077000b000403000102000a00"
    "060004001d0017002300000016000000170000000d001e001c040305030603080708080809080a080b08040805080604"
    "0105010601002b0003020304002d00020101003300260024001d0020bc086907c96a220613bf6afd975fc1a1a4cae610"
    "837c0c304a8e1596caf1f52d";

// server ServerHello: server accepts P-256 only (88 bytes)
inline constexpr std::string_view kHelloRetryRequest =
    "020000540303cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c20d265eebb33367081f0"
    "9eea36eb8b0201644356bbd2f17aa2c140edb3536ecb14130200000c002b00020304003300020017";

// client ClientHello: second ClientHello, P-256 key share (237 bytes)
inline constexpr std::string_view kHrrClientHello2 =
    "010000e90303952034644dca633fe14e8d92edf8c1dec1a24c887ed2c997da4e02afa7b8735720d265eebb33367081f0"
    "9eea36eb8b0201644356bbd2f17aa2c140edb3536ecb14000813021303130100ff01000098000b000403000102000a00"
    "060004001d0017002300000016000000170000000d001e001c040305030603080708080809080a080b08040805080604"
    "0105010601002b0003020304002d000201010033004700450017004104adab148ace90cd2e2caeb7f8d23cea5c20ffa5"
    "94a0970cf1f84b77cf6a3f9419a0e0afd8843551150fd4529d6e8f7b3f058645fb39d44d1f1400183a25d8f70a";

// server ServerHello (155 bytes)
inline constexpr std::string_view kHrrServerHello =
    "02000097030352df81aa08e89bea8fdff62ae5ae46ff84d4cbe6416ee3792614be8f014697f020d265eebb33367081f0"
    "9eea36eb8b0201644356bbd2f17aa2c140edb3536ecb14130200004f002b00020304003300450017004104ced52a2bc3"
    "3426918176f619b82e9a402e6d4134664c63fc89c70f32cb940e427c010edfc54ad809d77641cefbbf8ee9155094a9e5"
    "cf7b85c8a16b67775d0efd";

// server EncryptedExtensions (6 bytes)
inline constexpr std::string_view kEncryptedExtensions =
    "080000020000";

// server CertificateRequest: s_server -verify 1 (45 bytes)
inline constexpr std::string_view kCertificateRequest =
    "0d000029000026000d00220020040305030603080708080809080a080b08040805080604010501060103030301";

// server CertificateVerify: ecdsa_secp256r1_sha256 (78 bytes)
inline constexpr std::string_view kServerCertificateVerify =
    "0f00004a04030046304402206f4dbd0e8821e2df7bbb4c41826592f248f4d423367c302f8a87e82cf4d143e402206c7f"
    "b0b6a19874fac1bc845782f91fcfade6bf156472c377257b20d78afd982f";

// server Finished: TLS_AES_256_GCM_SHA384: 48-byte verify data (52 bytes)
inline constexpr std::string_view kServerFinished =
    "14000030acb893349775afa1e53d8a30d19017241651330da67aadbee8d3ecbab79e6dc5f080bc9c7b49821d9be0624a"
    "0150096c";

// client CertificateVerify (79 bytes)
inline constexpr std::string_view kClientCertificateVerify =
    "0f00004b04030047304502202a01da56a0c38537b86cfa273adf3405f0ca169051c81ea867c801d0521d27ad022100ec"
    "096a404b17dc91719b8e00e9aa81bfcbfd8d14c5434d4c24d408c7bbf53773";

// server NewSessionTicket (633 bytes)
inline constexpr std::string_view kStatelessNewSessionTicket =
    "0400027500001c20ce50b2a708000000000000000002608e8e5c8e0d4cc9332243dd2e1dc1ea0fa7a2a3530c1f4da0fa"
    "77dc0df05f95bd37d192ec2186af3f8ee692b3f62380a111768f7c247f1fd0ffe11a8e0e59ac29eb3dd3aa82335a0738"
    "f503d5771f28c90f357cdf40d80931fc3f13c28a30681e7465a146650bcbff1f912ebf044f86e569fd542b807f6be1a7"
    "008c6d6456e1acbb9cc12052911b00231f4a9528c731039cc90845ec678e57ee1e4bbdf559311f5b4545d35cd8399c68"
    "2653c521029bc20f1f6bf599d05d9937501dcb20471e15229a3acfe7c5cb5e7442732002800d42c8ff59e787376db995"
    "9389af37bac60549ee03d5dff606684db065335119606949de4ae64eff87f673b0bcac3a68501c4bcb3ae26d355310b3"
    "3d41c9c6b4538341153ae9adce0552ef629694168e59e9bc2974372da3c0fa7173f453d4790ddd5e8f3b26b4434afb20"
    "9353d3d1df78eb994972afff3305bd550448dd887d1bbeb86f451d5652b8290c52a1a3d3b3fcb42ce230b604b8c788ab"
    "d825c2f0ed706958804bb9fa6869032acb5169f5ec58ae2a862df4d1f81efb44eeae1f9665e9068aa2bfe75ae74cc086"
    "0c10cb4c69adb758e5cc0147467a79cff52e817f04b336388cc68b4b8bc9f65c6fd8fe4dd3c7fc8566834a4341589746"
    "0ff8eea019c1850303191d0404b44050acb8438d1d12d456feb1551672f41d58f62e66b076d13a75aea01c5e12364569"
    "0c4b64ef37639a699151575a8ef13441f5241e331dac6ba7d52eeda3e677609da9d38db3203f6f0974ed28b2f86b6c73"
    "da5d504c55e240e5dfeab44071d89e72bb4db1bfae79e3427720d38dbfd3cbb739124aeabf1455c617f5b93484331e58"
    "b358188bd99b330000";

// client KeyUpdate: s_client command K: update_requested (5 bytes)
inline constexpr std::string_view kKeyUpdate =
    "1800000101";

// client warning close_notify: alert (2 bytes)
inline constexpr std::string_view kCloseNotify =
    "0100";

// client ClientHello: offers ALPN h3 (229 bytes)
inline constexpr std::string_view kEarlyDataClientHello =
    "010000e1030353bb1b77964a8deeb9321628773967d769b96e5c3e30f0c12129de28740c2c0f20630400e73d731bb447"
    "170cae3a97cfd1ea6c088ec2042edd7ab9fc65850c39d7000813021303130100ff01000090000b000403000102000a00"
    "160014001d0017001e0019001801000101010201030104002300000010000500030268330016000000170000000d001e"
    "001c040305030603080708080809080a080b080408050806040105010601002b0003020304002d000201010033002600"
    "24001d00207889284b3a9c543e53e8ea46865c9099a72836d82e09369e001948317434710f";

// server NewSessionTicket: s_server -early_data -max_early_data 16384 (65 bytes)
inline constexpr std::string_view kEarlyDataNewSessionTicket =
    "0400003d00001c20be1d3703080000000000000000002064ebca010f9d393bb15159c386c0667a2d56cc197c64237e83"
    "43a8b656bbf9550008002a000400004000";

// client fatal unknown_ca: s_client -verify_return_error against a self-signed server (2 bytes)
inline constexpr std::string_view kUnknownCaAlert =
    "0230";

}  // namespace corvalis::tls::openssl_capture
