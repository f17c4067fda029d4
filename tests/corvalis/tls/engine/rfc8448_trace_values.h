// Generated from the RFC 8448 traces (sections 3 to 5): every labelled hex value
// of every {client}/{server} step, keyed by section, step title and field name.
// Values that are also handshake messages come from rfc8448_vectors.h.
#pragma once
#include <string_view>

#include "../rfc8448_vectors.h"

namespace rfc8448_trace {

// Supplies known-answer data for checking TLS 1.3 key schedule, message and record code against
// published handshakes, as one constant table of hex text that has to be searched and decoded by
// its reader. Each row pairs a section, step title and field name with its value, so a check picks
// out a step's inputs, such as PRK and info, and compares its own result with the row holding the
// output. The three-part key is not unique, because a step title can recur within a section, so
// row order carries meaning. The views own nothing: they point at string literals here or at
// constants from the included vectors header.
struct TraceValue { int section; std::string_view step; std::string_view field; std::string_view hex; };

// Rows follow handshake order, and a search by key that stops at the first match misses later
// repeats. In section 3, "{server} send handshake record" with "payload" occurs three times: first
// the ServerHello, then the flight from EncryptedExtensions to Finished, then the
// NewSessionTicket. In section 5 the first "ServerHello" row holds the HelloRetryRequest, and in
// section 4 the constructed "ClientHello" is only the prefix, while the sent payload is the whole
// message. Values also chain: the section 3 "tls13 resumption" output is the section 4 early IKM.
// Long values are adjacent literals that the compiler joins, so a comma between them would break
// the row.
inline constexpr TraceValue kTraceValues[] = {
    {3, "{client} create an ephemeral x25519 key pair", "private key",
     "70a1a8f491e82d530542c6d7a8dcd8cfa9e31f59bb336b550b13bfe199f542c5"
    },
    {3, "{client} create an ephemeral x25519 key pair", "public key",
     "4cfdfcd178b784bf328cae793b136f2aedce005ff183d7bb1495207236647037"
    },
    {3, "{client} construct a ClientHello handshake message", "ClientHello",
     corvalis::tls::rfc8448::kRfc8448_3_ClientHello
    },
    {3, "{client} send handshake record", "payload",
     corvalis::tls::rfc8448::kRfc8448_3_ClientHello
    },
    {3, "{client} send handshake record", "complete record",
     "16030100c4010000c003036660261ff947cea49cce6cfad687f457cf1b14531ba14131a0e8f309a1d0b9c40000061301"
     "13031302010000910000000b0009000006736572766572ff01000100000a00140012001d001700180019010001010102"
     "0103010400230000003300260024001d00204cfdfcd178b784bf328cae793b136f2aedce005ff183d7bb149520723664"
     "7037002b0003020304000d0020001e040305030603020308040805080604010501060102010402050206020202002d00"
     "020101001c00024001"
    },
    {3, "{server} extract secret \"early\"", "IKM",
     "0000000000000000000000000000000000000000000000000000000000000000"
    },
    {3, "{server} extract secret \"early\"", "secret",
     "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"
    },
    {3, "{server} create an ephemeral x25519 key pair", "private key",
     "5aa93ea18f4c5e4a39856f573af4ec1503bad0d5cdabaffc26c1ab4c361f86c8"
    },
    {3, "{server} create an ephemeral x25519 key pair", "public key",
     "c7bb6bdfc26350b929a08a41a76ddac210b096868d960c4845987dc3a7fa650a"
    },
    {3, "{server} construct a ServerHello handshake message", "ServerHello",
     corvalis::tls::rfc8448::kRfc8448_3_ServerHello
    },
    {3, "{server} derive secret for handshake \"tls13 derived\"", "PRK",
     "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"
    },
    {3, "{server} derive secret for handshake \"tls13 derived\"", "hash",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {3, "{server} derive secret for handshake \"tls13 derived\"", "info",
     "00200d746c733133206465726976656420e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
     "55"
    },
    {3, "{server} derive secret for handshake \"tls13 derived\"", "expanded",
     "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"
    },
    {3, "{server} extract secret \"handshake\"", "salt",
     "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"
    },
    {3, "{server} extract secret \"handshake\"", "IKM",
     "1bea3fdfd25f94033804b68997a55d1931dc51124ad7f6e28959bb4672e3bd13"
    },
    {3, "{server} extract secret \"handshake\"", "secret",
     "f2c66e28ed535dfb8721b7145ca51c8bc058514f79aa881d0d32cbe1341a2e45"
    },
    {3, "{server} derive secret \"tls13 c hs traffic\"", "PRK",
     "f2c66e28ed535dfb8721b7145ca51c8bc058514f79aa881d0d32cbe1341a2e45"
    },
    {3, "{server} derive secret \"tls13 c hs traffic\"", "hash",
     "3d35f3eba0aabf5d9661236e3b5bb938fdc32f409cc27c55499e1f0baa3abd8f"
    },
    {3, "{server} derive secret \"tls13 c hs traffic\"", "info",
     "002012746c73313320632068732074726166666963203d35f3eba0aabf5d9661236e3b5bb938fdc32f409cc27c55499e"
     "1f0baa3abd8f"
    },
    {3, "{server} derive secret \"tls13 c hs traffic\"", "expanded",
     "d7c28b57a857e961b5bf3e1d7b18d02757c4f97acb66a23372e5a7f3d0a71e07"
    },
    {3, "{server} derive secret \"tls13 s hs traffic\"", "PRK",
     "f2c66e28ed535dfb8721b7145ca51c8bc058514f79aa881d0d32cbe1341a2e45"
    },
    {3, "{server} derive secret \"tls13 s hs traffic\"", "hash",
     "3d35f3eba0aabf5d9661236e3b5bb938fdc32f409cc27c55499e1f0baa3abd8f"
    },
    {3, "{server} derive secret \"tls13 s hs traffic\"", "info",
     "002012746c73313320732068732074726166666963203d35f3eba0aabf5d9661236e3b5bb938fdc32f409cc27c55499e"
     "1f0baa3abd8f"
    },
    {3, "{server} derive secret \"tls13 s hs traffic\"", "expanded",
     "3031e9c2c26ecc154bc36826e87feeff8f4547df52596747b2dcabf92b18fb59"
    },
    {3, "{server} derive secret for master \"tls13 derived\"", "PRK",
     "f2c66e28ed535dfb8721b7145ca51c8bc058514f79aa881d0d32cbe1341a2e45"
    },
    {3, "{server} derive secret for master \"tls13 derived\"", "hash",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {3, "{server} derive secret for master \"tls13 derived\"", "info",
     "00200d746c733133206465726976656420e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
     "55"
    },
    {3, "{server} derive secret for master \"tls13 derived\"", "expanded",
     "6aac276f77177e737a1fe91dcf0d2ec9cb4fcead8690703a15348b5e5220cafa"
    },
    {3, "{server} extract secret \"master\"", "salt",
     "6aac276f77177e737a1fe91dcf0d2ec9cb4fcead8690703a15348b5e5220cafa"
    },
    {3, "{server} extract secret \"master\"", "IKM",
     "0000000000000000000000000000000000000000000000000000000000000000"
    },
    {3, "{server} extract secret \"master\"", "secret",
     "a12970d9b27a3d59b6ecc1530d284073bd745ddc68d994e7a6ee70881b3d6da6"
    },
    {3, "{server} send handshake record", "payload",
     corvalis::tls::rfc8448::kRfc8448_3_ServerHello
    },
    {3, "{server} send handshake record", "complete record",
     "160303005a0200005603031274991495cf425857262dde2299342c315afba9b64a87d552515614e01b045d0013010000"
     "2e00330024001d0020c7bb6bdfc26350b929a08a41a76ddac210b096868d960c4845987dc3a7fa650a002b00020304"
    },
    {3, "{server} derive write traffic keys for handshake data", "PRK",
     "3031e9c2c26ecc154bc36826e87feeff8f4547df52596747b2dcabf92b18fb59"
    },
    {3, "{server} derive write traffic keys for handshake data", "key info",
     "001009746c733133206b657900"
    },
    {3, "{server} derive write traffic keys for handshake data", "key expanded",
     "4d15c00e47317fe99c714f8ebd92c4d1"
    },
    {3, "{server} derive write traffic keys for handshake data", "iv info",
     "000c08746c73313320697600"
    },
    {3, "{server} derive write traffic keys for handshake data", "iv expanded",
     "18223084735f2f2d8588caaa"
    },
    {3, "{server} construct a EncryptedExtensions handshake message", "EncryptedExtensions",
     corvalis::tls::rfc8448::kRfc8448_3_EncryptedExtensions
    },
    {3, "{server} construct a Certificate handshake message", "Certificate",
     corvalis::tls::rfc8448::kRfc8448_3_Certificate
    },
    {3, "{server} construct a CertificateVerify handshake message", "CertificateVerify",
     corvalis::tls::rfc8448::kRfc8448_3_CertificateVerify
    },
    {3, "{server} calculate finished \"tls13 finished\"", "PRK",
     "3031e9c2c26ecc154bc36826e87feeff8f4547df52596747b2dcabf92b18fb59"
    },
    {3, "{server} calculate finished \"tls13 finished\"", "info",
     "00200e746c7331332066696e697368656400"
    },
    {3, "{server} calculate finished \"tls13 finished\"", "expanded",
     "2456e4d4c3cc526cad20c011327277e2b8834df514fa50db921101293cc627a8"
    },
    {3, "{server} calculate finished \"tls13 finished\"", "finished",
     "4c92b1b256d861a1830167827d3e288d1a76f03484e9ec886d4ff66149cbec2f"
    },
    {3, "{server} construct a Finished handshake message", "Finished",
     corvalis::tls::rfc8448::kRfc8448_3_ServerFinished
    },
    {3, "{server} send handshake record", "payload",
     "080000240022000a00140012001d00170018001901000101010201030104001c00024001000000000b0001b9000001b5"
     "0001b0308201ac30820115a003020102020102300d06092a864886f70d01010b0500300e310c300a0603550403130372"
     "7361301e170d3136303733303031323335395a170d3236303733303031323335395a300e310c300a0603550403130372"
     "736130819f300d06092a864886f70d010101050003818d0030818902818100b4bb498f8279303d980836399b36c6988c"
     "0c68de55e1bdb826d3901a2461eafd2de49a91d015abbc9a95137ace6c1af19eaa6af98c7ced43120998e187a80ee0cc"
     "b0524b1b018c3e0b63264d449a6d38e22a5fda430846748030530ef0461c8ca9d9efbfae8ea6d1d03e2bd193eff0ab9a"
     "8002c47428a6d35a8d88d79f7f1e3f0203010001a31a301830090603551d1304023000300b0603551d0f0404030205a0"
     "300d06092a864886f70d01010b05000381810085aad2a0e5b9276b908c65f73a7267170618a54c5f8a7b337d2df7a594"
     "365417f2eae8f8a58c8f8172f9319cf36b7fd6c55b80f21a03015156726096fd335e5e67f2dbf102702e608ccae6bec1"
     "fc63a42a99be5c3eb7107c3c54e9b9eb2bd5203b1c3b84e0a8b2f759409ba3eac9d91d402dcc0cc8f8961229ac9187b4"
     "2b4de100000f00008408040080ace0af8e87d7c63cc9dbe7dcc12ff83bd55df0ccda9bf4e5a0f70100d9bc4d25aa684f"
     "d9d347642c942222526e163e3b0fba312b10e9b67eb0ac9c2be5fef490f81d7827e3bc12fa027ab439e71cc8459c14b9"
     "4a8f3506ec44547d6c23e19cc7f9d5e0d1f595108fc240f5b0842c485a321487c4950377a52e917294715567cd140000"
     "204c92b1b256d861a1830167827d3e288d1a76f03484e9ec886d4ff66149cbec2f"
    },
    {3, "{server} send handshake record", "complete record",
     "17030302a2d86231e399eee4544f58e5c9ff1d0def3baa470ae2ed0b127c5dd471715673cef74b51fecac0d9d347ce9f"
     "43efe772ad20efddfa5b9a3911760311279599832e856ceba25bdc8071f97228277985b96f4e2b520f48b129bd3f9bb8"
     "e0ba5ad5cb2513b7d9157fab22fbd5862a8631a194b4ece8e31dade9e6d019d5714833de181192b427a10fe4e929f637"
     "d55c3ecf0182191dee94df0cdeed15dcc6f114c5abdcc0626356cfe4dcf011022c0e6a2431d688bbc829fa495bcb0e74"
     "56636b153c9c79a4f8cb083164c5f555ac78b8844a25d8c7b3f40d7226f53e6b6f0976989c70a327b6e7bf5316a20b8d"
     "e99e25ab7d5e2faba2f53ef8f3713995023e678859cde121cf548625d61fe840f0c5749fc65c984c543a139a3185091a"
     "eb9eaca24d269a31501cc506bdf9b620994c8dc4bdc977afd9e971fad42eb1c9d05545fc37164a123233e370bb6afef2"
     "cbf7df710c95a4e20982cca1ebfc67a6ebb82e8ee5910a69ec085598ab497365c408aca90d13feea1d773af9899f9e37"
     "b74189f711ea08a960810c449c141ab4ee2d4958021050e1bc4347fbfddb90e924752f1df76ed1ce7c0038ce1193b0e7"
     "2e056c3e330914cbe656b80bbebf0359bf301e06901974baad55765f186c7b1c1304e1101181629351682a0a96e2a844"
     "2cd65234d55f4dcdc585c3a729aab205590a53a9ce9e4b0e1218f0952cc2806b5f46c59d88a172dac37c9f37afb91cea"
     "61665324b06d3ce79d7465d323ca9cb4ccd8d8adf21eefde6a24f36fe7e022139285de95dd6283e106773d11d07d9bf2"
     "7ca9e9953a0c23730b159ff8aa0086d74e0ba5557257c2f308a55ff54c9c48547886f979fa841b8c2d6cd7a14ef642dd"
     "a832badba34a3554fcd4092d8de04e432ccbdaa4eac28f922a29bd00a7d26f5072a3fa2da1a228394a26a805dee09042"
     "2794fb1476cff0"
    },
    {3, "{server} derive secret \"tls13 c ap traffic\"", "PRK",
     "a12970d9b27a3d59b6ecc1530d284073bd745ddc68d994e7a6ee70881b3d6da6"
    },
    {3, "{server} derive secret \"tls13 c ap traffic\"", "hash",
     "b285e2e2beb28adf85ce08112f7c4804cb52347a258edfa9c1bf31f7f808e8ce"
    },
    {3, "{server} derive secret \"tls13 c ap traffic\"", "info",
     "002012746c7331332063206170207472616666696320b285e2e2beb28adf85ce08112f7c4804cb52347a258edfa9c1bf"
     "31f7f808e8ce"
    },
    {3, "{server} derive secret \"tls13 c ap traffic\"", "expanded",
     "2dca43b0ae13af89e9533d39b65dd25cc22df9e7afcaf082a76895a4da353b50"
    },
    {3, "{server} derive secret \"tls13 s ap traffic\"", "PRK",
     "a12970d9b27a3d59b6ecc1530d284073bd745ddc68d994e7a6ee70881b3d6da6"
    },
    {3, "{server} derive secret \"tls13 s ap traffic\"", "hash",
     "b285e2e2beb28adf85ce08112f7c4804cb52347a258edfa9c1bf31f7f808e8ce"
    },
    {3, "{server} derive secret \"tls13 s ap traffic\"", "info",
     "002012746c7331332073206170207472616666696320b285e2e2beb28adf85ce08112f7c4804cb52347a258edfa9c1bf"
     "31f7f808e8ce"
    },
    {3, "{server} derive secret \"tls13 s ap traffic\"", "expanded",
     "49033ff303eef5739d1376cb6d27ebd695733f3c3f617e7fc76d02a6fac6277f"
    },
    {3, "{server} derive secret \"tls13 exp master\"", "PRK",
     "a12970d9b27a3d59b6ecc1530d284073bd745ddc68d994e7a6ee70881b3d6da6"
    },
    {3, "{server} derive secret \"tls13 exp master\"", "hash",
     "b285e2e2beb28adf85ce08112f7c4804cb52347a258edfa9c1bf31f7f808e8ce"
    },
    {3, "{server} derive secret \"tls13 exp master\"", "info",
     "002010746c73313320657870206d617374657220b285e2e2beb28adf85ce08112f7c4804cb52347a258edfa9c1bf31f7"
     "f808e8ce"
    },
    {3, "{server} derive secret \"tls13 exp master\"", "expanded",
     "319b2e433f189fc5a1d81ea369e3af838cbecb0db8fffd5b9ab205afcdb999d9"
    },
    {3, "{server} derive write traffic keys for application data", "PRK",
     "49033ff303eef5739d1376cb6d27ebd695733f3c3f617e7fc76d02a6fac6277f"
    },
    {3, "{server} derive write traffic keys for application data", "key info",
     "001009746c733133206b657900"
    },
    {3, "{server} derive write traffic keys for application data", "key expanded",
     "bbe6b3fc9c068c6fb331eca8aa919bfd"
    },
    {3, "{server} derive write traffic keys for application data", "iv info",
     "000c08746c73313320697600"
    },
    {3, "{server} derive write traffic keys for application data", "iv expanded",
     "8057dc46846821a1bea306e0"
    },
    {3, "{server} derive read traffic keys for handshake data", "PRK",
     "d7c28b57a857e961b5bf3e1d7b18d02757c4f97acb66a23372e5a7f3d0a71e07"
    },
    {3, "{server} derive read traffic keys for handshake data", "key info",
     "001009746c733133206b657900"
    },
    {3, "{server} derive read traffic keys for handshake data", "key expanded",
     "947fe41b60fa1bcf942d456268476e8d"
    },
    {3, "{server} derive read traffic keys for handshake data", "iv info",
     "000c08746c73313320697600"
    },
    {3, "{server} derive read traffic keys for handshake data", "iv expanded",
     "962df1fc720f9574f7d22248"
    },
    {3, "{client} derive secret for handshake \"tls13 derived\"", "PRK",
     "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"
    },
    {3, "{client} derive secret for handshake \"tls13 derived\"", "hash",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {3, "{client} derive secret for handshake \"tls13 derived\"", "info",
     "00200d746c733133206465726976656420e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
     "55"
    },
    {3, "{client} derive secret for handshake \"tls13 derived\"", "expanded",
     "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"
    },
    {3, "{client} calculate finished \"tls13 finished\"", "PRK",
     "d7c28b57a857e961b5bf3e1d7b18d02757c4f97acb66a23372e5a7f3d0a71e07"
    },
    {3, "{client} calculate finished \"tls13 finished\"", "info",
     "00200e746c7331332066696e697368656400"
    },
    {3, "{client} calculate finished \"tls13 finished\"", "expanded",
     "34e8b781a8643a166bc10ec40c6c239f5d76005b35c6f35ff7f01075c36aaa66"
    },
    {3, "{client} calculate finished \"tls13 finished\"", "finished",
     "80a2c0d6cbc21078dba30affbf091929278edc832db4bfa1c811c9e8c67da9bb"
    },
    {3, "{client} construct a Finished handshake message", "Finished",
     corvalis::tls::rfc8448::kRfc8448_3_ClientFinished
    },
    {3, "{client} send handshake record", "payload",
     corvalis::tls::rfc8448::kRfc8448_3_ClientFinished
    },
    {3, "{client} send handshake record", "complete record",
     "1703030035ed2b5675d3a8b0d0cedd0519d5e7573c4aa061f42daeecca1c5498e1f063a9c6c5f594e3859f568a0bc5ee"
     "9ee49db23a0999f0aede"
    },
    {3, "{client} derive write traffic keys for application data", "PRK",
     "2dca43b0ae13af89e9533d39b65dd25cc22df9e7afcaf082a76895a4da353b50"
    },
    {3, "{client} derive write traffic keys for application data", "key info",
     "001009746c733133206b657900"
    },
    {3, "{client} derive write traffic keys for application data", "key expanded",
     "d92b3e9a88ea7fe2ed69aa9c8b629e91"
    },
    {3, "{client} derive write traffic keys for application data", "iv info",
     "000c08746c73313320697600"
    },
    {3, "{client} derive write traffic keys for application data", "iv expanded",
     "37a828161ead2b6813ad0b13"
    },
    {3, "{client} derive secret \"tls13 res master\"", "PRK",
     "a12970d9b27a3d59b6ecc1530d284073bd745ddc68d994e7a6ee70881b3d6da6"
    },
    {3, "{client} derive secret \"tls13 res master\"", "hash",
     "31a6e1ceae1e798050f53cac68662eededafcf279cab1c1838b935ffcebf4275"
    },
    {3, "{client} derive secret \"tls13 res master\"", "info",
     "002010746c73313320726573206d61737465722031a6e1ceae1e798050f53cac68662eededafcf279cab1c1838b935ff"
     "cebf4275"
    },
    {3, "{client} derive secret \"tls13 res master\"", "expanded",
     "a34be53b07ab35b8503d7626a7cad4966873ebdea135c4b2e4cd28e4b812ac54"
    },
    {3, "{server} generate resumption secret \"tls13 resumption\"", "PRK",
     "a34be53b07ab35b8503d7626a7cad4966873ebdea135c4b2e4cd28e4b812ac54"
    },
    {3, "{server} generate resumption secret \"tls13 resumption\"", "hash",
     "0000"
    },
    {3, "{server} generate resumption secret \"tls13 resumption\"", "info",
     "002010746c73313320726573756d7074696f6e020000"
    },
    {3, "{server} generate resumption secret \"tls13 resumption\"", "expanded",
     "cae5ce63ca4b2a7333a7cef44351eea4b6a0b6dabfe52e8fa8828c57602b807c"
    },
    {3, "{server} construct a NewSessionTicket handshake message", "NewSessionTicket",
     corvalis::tls::rfc8448::kRfc8448_3_NewSessionTicket
    },
    {3, "{server} send handshake record", "payload",
     corvalis::tls::rfc8448::kRfc8448_3_NewSessionTicket
    },
    {3, "{server} send handshake record", "complete record",
     "17030300dec047d7b25ebbc316ebeef66485649f1a3a6c1918b035c183ebde6bd30c2b97f4935e329714bb08af9c6d96"
     "da3c604443c0dbbeab8beecd90af0c3dbc53ea1c49deeb688f45f0f9e8cceec68ebbadd3a4425938acd99dca9ead9b6f"
     "6a297a9aa0d9ab910745f6732527817fd4134ac5e99cd6255e2388c89f83646e0e5fbe4044aa5a55a3530ca98ff56eb6"
     "b1dc685e5660a75a822efae533daed34745608aa9829ba84de3e7c4acfc8094e39d2af817421e55c3aa5d0e1de43c408"
     "bac9322599ef4e57dfd08a7af0d1186c96e6ac299bd07f5ee5b056831964cb80768ce5"
    },
    {3, "{client} send application_data record", "payload",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
     "3031"
    },
    {3, "{client} send application_data record", "complete record",
     "17030300436f75483d5af74e8419fadfd21404a9b5eba36b5170c504366f2da8ddc2bd7bfcaf3cbee33d8c0172f0f848"
     "5a1fa52d1364257cf5c509eaf35c39189b5278b5861b019f"
    },
    {3, "{server} send application_data record", "payload",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
     "3031"
    },
    {3, "{server} send application_data record", "complete record",
     "1703030043cc8a45078c6c81b7461ff5624f6312aa44c3c101eb700e6248042f40baca0d988fefd11e945d27c7c364b5"
     "068580571908646e59a85e12690df143671095b3c93d705c"
    },
    {3, "{client} send alert record", "payload",
     corvalis::tls::rfc8448::kRfc8448_3_AlertPayload
    },
    {3, "{client} send alert record", "complete record",
     "170303001391e43d71d625149c7e221ca954b6a8958f12c0"
    },
    {3, "{server} send alert record", "payload",
     corvalis::tls::rfc8448::kRfc8448_3_AlertPayload
    },
    {3, "{server} send alert record", "complete record",
     "1703030013487b8fbbf30c49dd4817e394fa6c6f95816846"
    },
    {4, "{client} create an ephemeral x25519 key pair", "private key",
     "36e14cddb620020dece3fb0369b548f204f5cad77c95b3b4a1c60bd431f0d66e"
    },
    {4, "{client} create an ephemeral x25519 key pair", "public key",
     "5839e32b2b0e47211ff3098d998ed0379a07b299b846585b7fab62c61357d174"
    },
    {4, "{client} extract secret \"early\"", "IKM",
     "cae5ce63ca4b2a7333a7cef44351eea4b6a0b6dabfe52e8fa8828c57602b807c"
    },
    {4, "{client} extract secret \"early\"", "secret",
     corvalis::tls::rfc8448::kRfc8448_4_EarlySecret
    },
    {4, "{client} construct a ClientHello handshake message", "ClientHello",
     corvalis::tls::rfc8448::kRfc8448_4_ClientHelloPrefix
    },
    {4, "{client} calculate PSK binder", "ClientHello prefix",
     corvalis::tls::rfc8448::kRfc8448_4_ClientHelloPrefix
    },
    {4, "{client} calculate PSK binder", "binder hash",
     corvalis::tls::rfc8448::kRfc8448_4_BinderHash
    },
    {4, "{client} calculate PSK binder", "PRK",
     corvalis::tls::rfc8448::kRfc8448_4_BinderKey
    },
    {4, "{client} calculate PSK binder", "info",
     "00200e746c7331332066696e697368656400"
    },
    {4, "{client} calculate PSK binder", "expanded",
     corvalis::tls::rfc8448::kRfc8448_4_BinderFinishedKey
    },
    {4, "{client} calculate PSK binder", "finished",
     corvalis::tls::rfc8448::kRfc8448_4_Binder
    },
    {4, "{client} send handshake record", "payload",
     corvalis::tls::rfc8448::kRfc8448_4_ClientHello
    },
    {4, "{client} send handshake record", "complete record",
     "1603010200010001fc0303750e184c0c28d365ffab68b74cb202fdb495ad19f527c6e6cebec35b443b9b350000061301"
     "13031302010001cd0000000b0009000006736572766572ff01000100000a00140012001d001700180019010001010102"
     "01030104003300260024001d00205839e32b2b0e47211ff3098d998ed0379a07b299b846585b7fab62c61357d174002a"
     "0000002b0003020304000d0020001e040305030603020308040805080604010501060102010402050206020202002d00"
     "020101001c00024001001500570000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000002900dd00b800b2f35edae4e60404d6f40fa17f000000008393d163fb4f5f105fe2056caeb32ac700707004"
     "5931026db07d58dd58090d629af59ecb7fba353d5d9653a708fbcf0f515c1b82db6b08977179dfc684d22fcf7bd5c122"
     "22ab63ffd9d2bc46176d144ae98ad93416894822ac5064065f92995a6f052fa3a731703657817ea7a8de73148661768f"
     "7f62098fb45c0a9dde04a9cf1aa4206f13dd055df3ed5fa681bbf876e362ad9c0a68d2b5266c79aa806cbfe6113b933d"
     "0937002120718cd8f22e8ed71d1a23f7c88f63d45487afe58157cbc57e66bd1323e41a8cd8"
    },
    {4, "{client} derive secret \"tls13 c e traffic\"", "PRK",
     corvalis::tls::rfc8448::kRfc8448_4_EarlySecret
    },
    {4, "{client} derive secret \"tls13 c e traffic\"", "hash",
     "d899c67dee77e998f6e881a3b14efe9387b1875dd8638dfbad8df14844e2b766"
    },
    {4, "{client} derive secret \"tls13 c e traffic\"", "info",
     "002011746c73313320632065207472616666696320d899c67dee77e998f6e881a3b14efe9387b1875dd8638dfbad8df1"
     "4844e2b766"
    },
    {4, "{client} derive secret \"tls13 c e traffic\"", "expanded",
     "c4196f87b65585b405a6ed59ba9ca31e468ac9b2c79477d449c559a44407197f"
    },
    {4, "{client} derive secret \"tls13 e exp master\"", "PRK",
     corvalis::tls::rfc8448::kRfc8448_4_EarlySecret
    },
    {4, "{client} derive secret \"tls13 e exp master\"", "hash",
     "d899c67dee77e998f6e881a3b14efe9387b1875dd8638dfbad8df14844e2b766"
    },
    {4, "{client} derive secret \"tls13 e exp master\"", "info",
     "002012746c733133206520657870206d617374657220d899c67dee77e998f6e881a3b14efe9387b1875dd8638dfbad8d"
     "f14844e2b766"
    },
    {4, "{client} derive secret \"tls13 e exp master\"", "expanded",
     "374659e63055b71ba274739397a05b897628e4ea99dcb6ac15564d6a0dc904bc"
    },
    {4, "{client} derive write traffic keys for early application data", "PRK",
     "c4196f87b65585b405a6ed59ba9ca31e468ac9b2c79477d449c559a44407197f"
    },
    {4, "{client} derive write traffic keys for early application data", "key info",
     "001009746c733133206b657900"
    },
    {4, "{client} derive write traffic keys for early application data", "key expanded",
     "a9d6c91b8adb612268f7724f0b6cdc75"
    },
    {4, "{client} derive write traffic keys for early application data", "iv info",
     "000c08746c73313320697600"
    },
    {4, "{client} derive write traffic keys for early application data", "iv expanded",
     "8d52156fb7db01cb290bdef1"
    },
    {4, "{client} send application_data record", "payload",
     "414243444546"
    },
    {4, "{client} send application_data record", "complete record",
     "17030300179cd0e4cd0e389d954094f3406052eaa7d562de9d7e953f"
    },
    {4, "{server} create an ephemeral x25519 key pair", "private key",
     "76ae5bbb8022b8f0b2a31ff4ccfa1fa0c6691503893e83bf3eb9b7f4ea9d0506"
    },
    {4, "{server} create an ephemeral x25519 key pair", "public key",
     "7abd53026c45bd7be12f6c4db9d226a9b1527a76c825c07722201a314ae90d21"
    },
    {4, "{server} construct a ServerHello handshake message", "ServerHello",
     corvalis::tls::rfc8448::kRfc8448_4_ServerHello
    },
    {4, "{server} derive secret for handshake \"tls13 derived\"", "PRK",
     corvalis::tls::rfc8448::kRfc8448_4_EarlySecret
    },
    {4, "{server} derive secret for handshake \"tls13 derived\"", "hash",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {4, "{server} derive secret for handshake \"tls13 derived\"", "info",
     "00200d746c733133206465726976656420e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
     "55"
    },
    {4, "{server} derive secret for handshake \"tls13 derived\"", "expanded",
     "145a534c158615d3b1ec2926578834139c4a88dd63fb61f4a77baa7940ff2f58"
    },
    {4, "{server} extract secret \"handshake\"", "salt",
     "145a534c158615d3b1ec2926578834139c4a88dd63fb61f4a77baa7940ff2f58"
    },
    {4, "{server} extract secret \"handshake\"", "IKM",
     "18d56663008e5df98a5c89577de96076e304383265de56ddb61184006bdf8545"
    },
    {4, "{server} extract secret \"handshake\"", "secret",
     "0a4a82590a96141e59c0f7130049a24facd080d187f62bf606a897b01d75e09b"
    },
    {4, "{server} derive secret \"tls13 c hs traffic\"", "PRK",
     "0a4a82590a96141e59c0f7130049a24facd080d187f62bf606a897b01d75e09b"
    },
    {4, "{server} derive secret \"tls13 c hs traffic\"", "hash",
     "8fa5117ce95d2b6fb824df54b34d1694d05483593472f379b94c52535ca9b5e8"
    },
    {4, "{server} derive secret \"tls13 c hs traffic\"", "info",
     "002012746c73313320632068732074726166666963208fa5117ce95d2b6fb824df54b34d1694d05483593472f379b94c"
     "52535ca9b5e8"
    },
    {4, "{server} derive secret \"tls13 c hs traffic\"", "expanded",
     "74739327edf99fadd88155fc8e9817a15ef1a3c5091c968bdf4a46201f6eecd8"
    },
    {4, "{server} derive secret \"tls13 s hs traffic\"", "PRK",
     "0a4a82590a96141e59c0f7130049a24facd080d187f62bf606a897b01d75e09b"
    },
    {4, "{server} derive secret \"tls13 s hs traffic\"", "hash",
     "8fa5117ce95d2b6fb824df54b34d1694d05483593472f379b94c52535ca9b5e8"
    },
    {4, "{server} derive secret \"tls13 s hs traffic\"", "info",
     "002012746c73313320732068732074726166666963208fa5117ce95d2b6fb824df54b34d1694d05483593472f379b94c"
     "52535ca9b5e8"
    },
    {4, "{server} derive secret \"tls13 s hs traffic\"", "expanded",
     "147abd48f114534ec0d6db3c8de5145aa90f668f8777fd373601bfe93be4c96e"
    },
    {4, "{server} derive secret for master \"tls13 derived\"", "PRK",
     "0a4a82590a96141e59c0f7130049a24facd080d187f62bf606a897b01d75e09b"
    },
    {4, "{server} derive secret for master \"tls13 derived\"", "hash",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {4, "{server} derive secret for master \"tls13 derived\"", "info",
     "00200d746c733133206465726976656420e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
     "55"
    },
    {4, "{server} derive secret for master \"tls13 derived\"", "expanded",
     "44e47558ba8cb3d2faa8a0d7eab262cdb63e378cffc592b9ce80e9d1562a0a48"
    },
    {4, "{server} extract secret \"master\"", "salt",
     "44e47558ba8cb3d2faa8a0d7eab262cdb63e378cffc592b9ce80e9d1562a0a48"
    },
    {4, "{server} extract secret \"master\"", "IKM",
     "0000000000000000000000000000000000000000000000000000000000000000"
    },
    {4, "{server} extract secret \"master\"", "secret",
     "28bb7690352d2f3ce4ddab8351ede1220cd6b15a52a3dbd687963c11b0a24539"
    },
    {4, "{server} send handshake record", "payload",
     corvalis::tls::rfc8448::kRfc8448_4_ServerHello
    },
    {4, "{server} send handshake record", "complete record",
     "16030300600200005c0303f79e0c03e63dcb0fafdc441f79065e0409a2ef2360f3c6549682ffb72395f9d20013010000"
     "3400290002000000330024001d00207abd53026c45bd7be12f6c4db9d226a9b1527a76c825c07722201a314ae90d2100"
     "2b00020304"
    },
    {4, "{server} derive write traffic keys for handshake data", "PRK",
     "147abd48f114534ec0d6db3c8de5145aa90f668f8777fd373601bfe93be4c96e"
    },
    {4, "{server} derive write traffic keys for handshake data", "key info",
     "001009746c733133206b657900"
    },
    {4, "{server} derive write traffic keys for handshake data", "key expanded",
     "3c55afa573bc879ff701c278b40326cd"
    },
    {4, "{server} derive write traffic keys for handshake data", "iv info",
     "000c08746c73313320697600"
    },
    {4, "{server} derive write traffic keys for handshake data", "iv expanded",
     "62214e83fd5c68e7d9126db4"
    },
    {4, "{server} construct a EncryptedExtensions handshake message", "EncryptedExtensions",
     corvalis::tls::rfc8448::kRfc8448_4_EncryptedExtensions
    },
    {4, "{server} calculate finished \"tls13 finished\"", "PRK",
     "147abd48f114534ec0d6db3c8de5145aa90f668f8777fd373601bfe93be4c96e"
    },
    {4, "{server} calculate finished \"tls13 finished\"", "info",
     "00200e746c7331332066696e697368656400"
    },
    {4, "{server} calculate finished \"tls13 finished\"", "expanded",
     "17c9a1d9c68ef8edef88cf79738457c83ee2859ac1abe4862ed7f00133a7ea0e"
    },
    {4, "{server} calculate finished \"tls13 finished\"", "finished",
     "53a443557d4689dca951b67220f7937d36cf8dece83703cf96f6c3439e51b10d"
    },
    {4, "{server} construct a Finished handshake message", "Finished",
     corvalis::tls::rfc8448::kRfc8448_4_ServerFinished
    },
    {4, "{server} send handshake record", "payload",
     "080000280026000a00140012001d00170018001901000101010201030104001c0002400100000000002a000014000020"
     "53a443557d4689dca951b67220f7937d36cf8dece83703cf96f6c3439e51b10d"
    },
    {4, "{server} send handshake record", "complete record",
     "17030300612c3b0241569cfe1aff0a0db6ae1c748f256b69ed5e6e9541542a57c077e403b95776b59623790b98975aa3"
     "a593c4df96b713cc5a7526c8b6c77fbccbd492b0467b81425990a4cdc425ca0869c8ab53411b92c6f5aa6a0ec2f73142"
     "25586f594594"
    },
    {4, "{server} derive secret \"tls13 c ap traffic\"", "PRK",
     "28bb7690352d2f3ce4ddab8351ede1220cd6b15a52a3dbd687963c11b0a24539"
    },
    {4, "{server} derive secret \"tls13 c ap traffic\"", "hash",
     "231b6b98c1e90d385de482d5d0f2944fcc9ac0b6ed9dac98e15b19f41f380e88"
    },
    {4, "{server} derive secret \"tls13 c ap traffic\"", "info",
     "002012746c7331332063206170207472616666696320231b6b98c1e90d385de482d5d0f2944fcc9ac0b6ed9dac98e15b"
     "19f41f380e88"
    },
    {4, "{server} derive secret \"tls13 c ap traffic\"", "expanded",
     "88fd0f44d5aaf631b161f43ba070884bce5f29151cb9c7ace17a9ce5cd0bb8f0"
    },
    {4, "{server} derive secret \"tls13 s ap traffic\"", "PRK",
     "28bb7690352d2f3ce4ddab8351ede1220cd6b15a52a3dbd687963c11b0a24539"
    },
    {4, "{server} derive secret \"tls13 s ap traffic\"", "hash",
     "231b6b98c1e90d385de482d5d0f2944fcc9ac0b6ed9dac98e15b19f41f380e88"
    },
    {4, "{server} derive secret \"tls13 s ap traffic\"", "info",
     "002012746c7331332073206170207472616666696320231b6b98c1e90d385de482d5d0f2944fcc9ac0b6ed9dac98e15b"
     "19f41f380e88"
    },
    {4, "{server} derive secret \"tls13 s ap traffic\"", "expanded",
     "67a047ad76e8db768134f62b98cdabbfd6bcf1232b898a313045881bdc72cdbb"
    },
    {4, "{server} derive secret \"tls13 exp master\"", "PRK",
     "28bb7690352d2f3ce4ddab8351ede1220cd6b15a52a3dbd687963c11b0a24539"
    },
    {4, "{server} derive secret \"tls13 exp master\"", "hash",
     "231b6b98c1e90d385de482d5d0f2944fcc9ac0b6ed9dac98e15b19f41f380e88"
    },
    {4, "{server} derive secret \"tls13 exp master\"", "info",
     "002010746c73313320657870206d617374657220231b6b98c1e90d385de482d5d0f2944fcc9ac0b6ed9dac98e15b19f4"
     "1f380e88"
    },
    {4, "{server} derive secret \"tls13 exp master\"", "expanded",
     "c58658af17f4d2cba048d48e5731abbe5eeb1a3196c19d4b6174389e5ed024db"
    },
    {4, "{server} derive write traffic keys for application data", "PRK",
     "67a047ad76e8db768134f62b98cdabbfd6bcf1232b898a313045881bdc72cdbb"
    },
    {4, "{server} derive write traffic keys for application data", "key info",
     "001009746c733133206b657900"
    },
    {4, "{server} derive write traffic keys for application data", "key expanded",
     "c8760f5c0779cdaf2a5ebbbad97466fb"
    },
    {4, "{server} derive write traffic keys for application data", "iv info",
     "000c08746c73313320697600"
    },
    {4, "{server} derive write traffic keys for application data", "iv expanded",
     "a5e50352773231004a263e20"
    },
    {4, "{client} derive secret for handshake \"tls13 derived\"", "PRK",
     corvalis::tls::rfc8448::kRfc8448_4_EarlySecret
    },
    {4, "{client} derive secret for handshake \"tls13 derived\"", "hash",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {4, "{client} derive secret for handshake \"tls13 derived\"", "info",
     "00200d746c733133206465726976656420e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
     "55"
    },
    {4, "{client} derive secret for handshake \"tls13 derived\"", "expanded",
     "145a534c158615d3b1ec2926578834139c4a88dd63fb61f4a77baa7940ff2f58"
    },
    {4, "{client} construct a EndOfEarlyData handshake message", "EndOfEarlyData",
     corvalis::tls::rfc8448::kRfc8448_4_EndOfEarlyData
    },
    {4, "{client} send handshake record", "payload",
     corvalis::tls::rfc8448::kRfc8448_4_EndOfEarlyData
    },
    {4, "{client} send handshake record", "complete record",
     "1703030015b247eb1afdc310d83ebed76975ca910d057ff00905"
    },
    {4, "{client} derive write traffic keys for handshake data", "PRK",
     "74739327edf99fadd88155fc8e9817a15ef1a3c5091c968bdf4a46201f6eecd8"
    },
    {4, "{client} derive write traffic keys for handshake data", "key info",
     "001009746c733133206b657900"
    },
    {4, "{client} derive write traffic keys for handshake data", "key expanded",
     "dbde524fdb5be8721687e8b996e34e82"
    },
    {4, "{client} derive write traffic keys for handshake data", "iv info",
     "000c08746c73313320697600"
    },
    {4, "{client} derive write traffic keys for handshake data", "iv expanded",
     "b4171635bf354501e8be5b0c"
    },
    {4, "{client} calculate finished \"tls13 finished\"", "PRK",
     "74739327edf99fadd88155fc8e9817a15ef1a3c5091c968bdf4a46201f6eecd8"
    },
    {4, "{client} calculate finished \"tls13 finished\"", "info",
     "00200e746c7331332066696e697368656400"
    },
    {4, "{client} calculate finished \"tls13 finished\"", "expanded",
     "19f5bb96d0fd554494c34eaacfab129fbbddc36b0d25e0a2666095ef07160b00"
    },
    {4, "{client} calculate finished \"tls13 finished\"", "finished",
     "45d58949c2c20030c87ff17660c70cfe7160de345672142f709a8f8e31cb6096"
    },
    {4, "{client} construct a Finished handshake message", "Finished",
     corvalis::tls::rfc8448::kRfc8448_4_ClientFinished
    },
    {4, "{client} send handshake record", "payload",
     corvalis::tls::rfc8448::kRfc8448_4_ClientFinished
    },
    {4, "{client} send handshake record", "complete record",
     "170303003531f04921212fa2a326b4f2a14d053ad57c1dc52d3e3f95bdea25bd71e185315a661610c30c4bf17bb42ce1"
     "8f74782675549e268669"
    },
    {4, "{client} derive write traffic keys for application data", "PRK",
     "88fd0f44d5aaf631b161f43ba070884bce5f29151cb9c7ace17a9ce5cd0bb8f0"
    },
    {4, "{client} derive write traffic keys for application data", "key info",
     "001009746c733133206b657900"
    },
    {4, "{client} derive write traffic keys for application data", "key expanded",
     "32ad875a817e79db3e9f2804f7477c49"
    },
    {4, "{client} derive write traffic keys for application data", "iv info",
     "000c08746c73313320697600"
    },
    {4, "{client} derive write traffic keys for application data", "iv expanded",
     "c4db3d7cbf24e820353ca81f"
    },
    {4, "{client} derive secret \"tls13 res master\"", "PRK",
     "28bb7690352d2f3ce4ddab8351ede1220cd6b15a52a3dbd687963c11b0a24539"
    },
    {4, "{client} derive secret \"tls13 res master\"", "hash",
     "53dc097d6a868abb3913161efb94ded7c17cec9723309e5c92906097357268c5"
    },
    {4, "{client} derive secret \"tls13 res master\"", "info",
     "002010746c73313320726573206d61737465722053dc097d6a868abb3913161efb94ded7c17cec9723309e5c92906097"
     "357268c5"
    },
    {4, "{client} derive secret \"tls13 res master\"", "expanded",
     "899a395435cfc82589e72646e244fb4fd8a3987395c2e6ad1d148ccaa48823e2"
    },
    {4, "{client} send application_data record", "payload",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
     "3031"
    },
    {4, "{client} send application_data record", "complete record",
     "1703030043be4d3c915003014258a967c9cdf2deabbf54cec02e5b30b8933bd5d8e21de6c0c037af4532d8e8a4ce6b56"
     "4157360d611d792a6505a3b925e309265435fb2c27637f1d"
    },
    {4, "{server} send application_data record", "payload",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
     "3031"
    },
    {4, "{server} send application_data record", "complete record",
     "17030300433af6fa187e9bb7613d8619ec3529d464fa9270db029fbe17b6ecb0920324c75513a69ac2cf264a21ddbf39"
     "6a284834fd3a28b09fa25bda619d5599945b425a6d0febd7"
    },
    {4, "{client} send alert record", "payload",
     "0100"
    },
    {4, "{client} send alert record", "complete record",
     "1703030013811047192503e4e8e64dc0c9a249c3c393e5f1"
    },
    {4, "{server} send alert record", "payload",
     "0100"
    },
    {4, "{server} send alert record", "complete record",
     "1703030013319cd7a6a43238131bc0ec277d4d16f4bbac8d"
    },
    {5, "{client} create an ephemeral x25519 key pair", "private key",
     "cc5aa2f76f528752837cc51e60390e2d6d977a0183776fb7743a8d06786e7ab8"
    },
    {5, "{client} create an ephemeral x25519 key pair", "public key",
     "f7dead1d79f3fd2379002489bbe689b3b16bbc419c812fa617a6fb0a99a17117"
    },
    {5, "{client} construct a ClientHello handshake message", "ClientHello",
     "010000b00303c05333f1e168f732427e91815a093c990115f161130c68e9be3e563610ee948700000613011303130201"
     "0000810000000b0009000006736572766572ff01000100000a00080006001d00170018003300260024001d0020f7dead"
     "1d79f3fd2379002489bbe689b3b16bbc419c812fa617a6fb0a99a17117002b0003020304000d0020001e040305030603"
     "020308040805080604010501060102010402050206020202002d00020101001c00024001"
    },
    {5, "{client} send handshake record", "payload",
     "010000b00303c05333f1e168f732427e91815a093c990115f161130c68e9be3e563610ee948700000613011303130201"
     "0000810000000b0009000006736572766572ff01000100000a00080006001d00170018003300260024001d0020f7dead"
     "1d79f3fd2379002489bbe689b3b16bbc419c812fa617a6fb0a99a17117002b0003020304000d0020001e040305030603"
     "020308040805080604010501060102010402050206020202002d00020101001c00024001"
    },
    {5, "{client} send handshake record", "complete record",
     "16030100b4010000b00303c05333f1e168f732427e91815a093c990115f161130c68e9be3e563610ee94870000061301"
     "13031302010000810000000b0009000006736572766572ff01000100000a00080006001d00170018003300260024001d"
     "0020f7dead1d79f3fd2379002489bbe689b3b16bbc419c812fa617a6fb0a99a17117002b0003020304000d0020001e04"
     "0305030603020308040805080604010501060102010402050206020202002d00020101001c00024001"
    },
    {5, "{server} construct a ServerHello handshake message", "ServerHello",
     corvalis::tls::rfc8448::kRfc8448_5_HelloRetryRequest
    },
    {5, "{server} send handshake record", "payload",
     corvalis::tls::rfc8448::kRfc8448_5_HelloRetryRequest
    },
    {5, "{server} send handshake record", "complete record",
     "16030300b0020000ac0303cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c0013010000"
     "84003300020017002c00740072c8a457e4f6d9b8f485a6fbb2000000000944e8ada9c6414d2412d66659d64678003023"
     "f9de457f1f09e31dd322cfe0dc9147b7dc3ec0c577b010a0b0a8f28784226e0f061797aa37e95da2c006d12af13e0745"
     "b0d04918d14d429a0d50808857736687baff6d07c4682a007c62c3cb4afcb3002b00020304"
    },
    {5, "{client} create an ephemeral P-256 key pair", "private key",
     "137b20ef0ca19c55dc62fcb087dbdcde1503cbea087e99f6894c85efad647e4d"
    },
    {5, "{client} create an ephemeral P-256 key pair", "public key",
     "04a8d6b4fc93bfb595d867814c45689f74708a33714a9340fe795d7958ef47fd56039baa382032f78d4c4bca4f24f655"
     "60b53b1c076be41bcc099856758545a898"
    },
    {5, "{client} construct a ClientHello handshake message", "ClientHello",
     "010001fc0303c05333f1e168f732427e91815a093c990115f161130c68e9be3e563610ee948700000613011303130201"
     "0001cd0000000b0009000006736572766572ff01000100000a00080006001d001700180033004700450017004104a8d6"
     "b4fc93bfb595d867814c45689f74708a33714a9340fe795d7958ef47fd56039baa382032f78d4c4bca4f24f65560b53b"
     "1c076be41bcc099856758545a898002b0003020304000d0020001e040305030603020308040805080604010501060102"
     "010402050206020202002c00740072c8a457e4f6d9b8f485a6fbb2000000000944e8ada9c6414d2412d66659d6467800"
     "3023f9de457f1f09e31dd322cfe0dc9147b7dc3ec0c577b010a0b0a8f28784226e0f061797aa37e95da2c006d12af13e"
     "0745b0d04918d14d429a0d50808857736687baff6d07c4682a007c62c3cb4afcb3002d00020101001c00024001001500"
     "af0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
    },
    {5, "{client} send handshake record", "payload",
     "010001fc0303c05333f1e168f732427e91815a093c990115f161130c68e9be3e563610ee948700000613011303130201"
     "0001cd0000000b0009000006736572766572ff01000100000a00080006001d001700180033004700450017004104a8d6"
     "b4fc93bfb595d867814c45689f74708a33714a9340fe795d7958ef47fd56039baa382032f78d4c4bca4f24f65560b53b"
     "1c076be41bcc099856758545a898002b0003020304000d0020001e040305030603020308040805080604010501060102"
     "010402050206020202002c00740072c8a457e4f6d9b8f485a6fbb2000000000944e8ada9c6414d2412d66659d6467800"
     "3023f9de457f1f09e31dd322cfe0dc9147b7dc3ec0c577b010a0b0a8f28784226e0f061797aa37e95da2c006d12af13e"
     "0745b0d04918d14d429a0d50808857736687baff6d07c4682a007c62c3cb4afcb3002d00020101001c00024001001500"
     "af0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "0000000000000000000000000000000000000000000000000000000000000000"
    },
    {5, "{client} send handshake record", "complete record",
     "1603030200010001fc0303c05333f1e168f732427e91815a093c990115f161130c68e9be3e563610ee94870000061301"
     "13031302010001cd0000000b0009000006736572766572ff01000100000a00080006001d001700180033004700450017"
     "004104a8d6b4fc93bfb595d867814c45689f74708a33714a9340fe795d7958ef47fd56039baa382032f78d4c4bca4f24"
     "f65560b53b1c076be41bcc099856758545a898002b0003020304000d0020001e04030503060302030804080508060401"
     "0501060102010402050206020202002c00740072c8a457e4f6d9b8f485a6fbb2000000000944e8ada9c6414d2412d666"
     "59d64678003023f9de457f1f09e31dd322cfe0dc9147b7dc3ec0c577b010a0b0a8f28784226e0f061797aa37e95da2c0"
     "06d12af13e0745b0d04918d14d429a0d50808857736687baff6d07c4682a007c62c3cb4afcb3002d00020101001c0002"
     "4001001500af000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000000000000000000000000000000000000000000000000000000000000000000"
    },
    {5, "{server} extract secret \"early\"", "IKM",
     "0000000000000000000000000000000000000000000000000000000000000000"
    },
    {5, "{server} extract secret \"early\"", "secret",
     "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"
    },
    {5, "{server} create an ephemeral P-256 key pair", "private key",
     "78bcc621d5744f6c263c09b68583240b5230d32e2b637ff86d1358bbeb061461"
    },
    {5, "{server} create an ephemeral P-256 key pair", "public key",
     "045d8b37a392a9a1ffc6edddd6a17292dd97e65d56585f78ee7ee926c59e00eae233d108a2779fb1f09c29c47709da29"
     "592e13054f9d53c1d58d806b36da0a2337"
    },
    {5, "{server} construct a ServerHello handshake message", "ServerHello",
     "020000770303609dd3f4138c66761c3727cd0f34f183b3b9cf192a803901f6daebd0d6f3a00e00130100004f00330045"
     "00170041045d8b37a392a9a1ffc6edddd6a17292dd97e65d56585f78ee7ee926c59e00eae233d108a2779fb1f09c29c4"
     "7709da29592e13054f9d53c1d58d806b36da0a2337002b00020304"
    },
    {5, "{server} derive secret for handshake \"tls13 derived\"", "PRK",
     "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"
    },
    {5, "{server} derive secret for handshake \"tls13 derived\"", "hash",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {5, "{server} derive secret for handshake \"tls13 derived\"", "info",
     "00200d746c733133206465726976656420e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
     "55"
    },
    {5, "{server} derive secret for handshake \"tls13 derived\"", "expanded",
     "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"
    },
    {5, "{server} extract secret \"handshake\"", "salt",
     "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"
    },
    {5, "{server} extract secret \"handshake\"", "IKM",
     "3188db87f5fedb1a049be816be7d60a83315246fbb7c3f5eafbe534a5ccd32b9"
    },
    {5, "{server} extract secret \"handshake\"", "secret",
     "65fa34a281a47f54a9852cdfdaa044483bdc56e73eb8910d9480b5299d25beef"
    },
    {5, "{server} derive secret \"tls13 c hs traffic\"", "PRK",
     "65fa34a281a47f54a9852cdfdaa044483bdc56e73eb8910d9480b5299d25beef"
    },
    {5, "{server} derive secret \"tls13 c hs traffic\"", "hash",
     "ca8a72ef2b55549535845527ff145a0a5d97795b238051f55068a5d769a59925"
    },
    {5, "{server} derive secret \"tls13 c hs traffic\"", "info",
     "002012746c7331332063206873207472616666696320ca8a72ef2b55549535845527ff145a0a5d97795b238051f55068"
     "a5d769a59925"
    },
    {5, "{server} derive secret \"tls13 c hs traffic\"", "expanded",
     "283b461617de926092bef1ff41848243da408623c79b3a445f200a3131070da3"
    },
    {5, "{server} derive secret \"tls13 s hs traffic\"", "PRK",
     "65fa34a281a47f54a9852cdfdaa044483bdc56e73eb8910d9480b5299d25beef"
    },
    {5, "{server} derive secret \"tls13 s hs traffic\"", "hash",
     "ca8a72ef2b55549535845527ff145a0a5d97795b238051f55068a5d769a59925"
    },
    {5, "{server} derive secret \"tls13 s hs traffic\"", "info",
     "002012746c7331332073206873207472616666696320ca8a72ef2b55549535845527ff145a0a5d97795b238051f55068"
     "a5d769a59925"
    },
    {5, "{server} derive secret \"tls13 s hs traffic\"", "expanded",
     "da33aa635f66b569e821593a7d77c9aac9643f53af8a77f8c5f74d9194596009"
    },
    {5, "{server} derive secret for master \"tls13 derived\"", "PRK",
     "65fa34a281a47f54a9852cdfdaa044483bdc56e73eb8910d9480b5299d25beef"
    },
    {5, "{server} derive secret for master \"tls13 derived\"", "hash",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {5, "{server} derive secret for master \"tls13 derived\"", "info",
     "00200d746c733133206465726976656420e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
     "55"
    },
    {5, "{server} derive secret for master \"tls13 derived\"", "expanded",
     "fe9a6f150acf606b356a450dd24e8db44d3557c2668fc4e72dc5cc966c564750"
    },
    {5, "{server} extract secret \"master\"", "salt",
     "fe9a6f150acf606b356a450dd24e8db44d3557c2668fc4e72dc5cc966c564750"
    },
    {5, "{server} extract secret \"master\"", "IKM",
     "0000000000000000000000000000000000000000000000000000000000000000"
    },
    {5, "{server} extract secret \"master\"", "secret",
     "2af46f9030daf87dcff54ba58f97bdccc873efbe22768a540991438c191702bf"
    },
    {5, "{server} send handshake record", "payload",
     "020000770303609dd3f4138c66761c3727cd0f34f183b3b9cf192a803901f6daebd0d6f3a00e00130100004f00330045"
     "00170041045d8b37a392a9a1ffc6edddd6a17292dd97e65d56585f78ee7ee926c59e00eae233d108a2779fb1f09c29c4"
     "7709da29592e13054f9d53c1d58d806b36da0a2337002b00020304"
    },
    {5, "{server} send handshake record", "complete record",
     "160303007b020000770303609dd3f4138c66761c3727cd0f34f183b3b9cf192a803901f6daebd0d6f3a00e0013010000"
     "4f0033004500170041045d8b37a392a9a1ffc6edddd6a17292dd97e65d56585f78ee7ee926c59e00eae233d108a2779f"
     "b1f09c29c47709da29592e13054f9d53c1d58d806b36da0a2337002b00020304"
    },
    {5, "{server} derive write traffic keys for handshake data", "PRK",
     "da33aa635f66b569e821593a7d77c9aac9643f53af8a77f8c5f74d9194596009"
    },
    {5, "{server} derive write traffic keys for handshake data", "key info",
     "001009746c733133206b657900"
    },
    {5, "{server} derive write traffic keys for handshake data", "key expanded",
     "2e676386f371e132ee7e38e66d527f6a"
    },
    {5, "{server} derive write traffic keys for handshake data", "iv info",
     "000c08746c73313320697600"
    },
    {5, "{server} derive write traffic keys for handshake data", "iv expanded",
     "97e6e0f9c7ac739b57fbbc48"
    },
    {5, "{server} construct a EncryptedExtensions handshake message", "EncryptedExtensions",
     "080000180016000a0008000600170018001d001c0002400100000000"
    },
    {5, "{server} construct a Certificate handshake message", "Certificate",
     "0b0001b9000001b50001b0308201ac30820115a003020102020102300d06092a864886f70d01010b0500300e310c300a"
     "06035504031303727361301e170d3136303733303031323335395a170d3236303733303031323335395a300e310c300a"
     "0603550403130372736130819f300d06092a864886f70d010101050003818d0030818902818100b4bb498f8279303d98"
     "0836399b36c6988c0c68de55e1bdb826d3901a2461eafd2de49a91d015abbc9a95137ace6c1af19eaa6af98c7ced4312"
     "0998e187a80ee0ccb0524b1b018c3e0b63264d449a6d38e22a5fda430846748030530ef0461c8ca9d9efbfae8ea6d1d0"
     "3e2bd193eff0ab9a8002c47428a6d35a8d88d79f7f1e3f0203010001a31a301830090603551d1304023000300b060355"
     "1d0f0404030205a0300d06092a864886f70d01010b05000381810085aad2a0e5b9276b908c65f73a7267170618a54c5f"
     "8a7b337d2df7a594365417f2eae8f8a58c8f8172f9319cf36b7fd6c55b80f21a03015156726096fd335e5e67f2dbf102"
     "702e608ccae6bec1fc63a42a99be5c3eb7107c3c54e9b9eb2bd5203b1c3b84e0a8b2f759409ba3eac9d91d402dcc0cc8"
     "f8961229ac9187b42b4de10000"
    },
    {5, "{server} construct a CertificateVerify handshake message", "CertificateVerify",
     "0f000084080400803eebe4ed9e963ff985631ab1717ab1c13ae32bac5acbccb69f38cf776d9ef1060127a9c05cb850f7"
     "c01312693bf13a94af9d223ce45c54606e72ff0975a1399c21258ace40dd3804adfc19d58b39f9cf03d61bed43953124"
     "9f07d4bba3ad5a19af45d5e79d51d627877628cf7592da0a198062f75757dc47485d1bad99aca763"
    },
    {5, "{server} calculate finished \"tls13 finished\"", "PRK",
     "da33aa635f66b569e821593a7d77c9aac9643f53af8a77f8c5f74d9194596009"
    },
    {5, "{server} calculate finished \"tls13 finished\"", "info",
     "00200e746c7331332066696e697368656400"
    },
    {5, "{server} calculate finished \"tls13 finished\"", "expanded",
     "0b542692362af58fa7e8bc4aca6b5f9dcc830208cda7e31dce9352a3f6c8a36f"
    },
    {5, "{server} calculate finished \"tls13 finished\"", "finished",
     "53a1537c8090112a9b29735f43d06bb1e9af915c7a587a1542a2f18456c01bb6"
    },
    {5, "{server} construct a Finished handshake message", "Finished",
     "1400002053a1537c8090112a9b29735f43d06bb1e9af915c7a587a1542a2f18456c01bb6"
    },
    {5, "{server} send handshake record", "payload",
     "080000180016000a0008000600170018001d001c00024001000000000b0001b9000001b50001b0308201ac30820115a0"
     "03020102020102300d06092a864886f70d01010b0500300e310c300a06035504031303727361301e170d313630373330"
     "3031323335395a170d3236303733303031323335395a300e310c300a0603550403130372736130819f300d06092a8648"
     "86f70d010101050003818d0030818902818100b4bb498f8279303d980836399b36c6988c0c68de55e1bdb826d3901a24"
     "61eafd2de49a91d015abbc9a95137ace6c1af19eaa6af98c7ced43120998e187a80ee0ccb0524b1b018c3e0b63264d44"
     "9a6d38e22a5fda430846748030530ef0461c8ca9d9efbfae8ea6d1d03e2bd193eff0ab9a8002c47428a6d35a8d88d79f"
     "7f1e3f0203010001a31a301830090603551d1304023000300b0603551d0f0404030205a0300d06092a864886f70d0101"
     "0b05000381810085aad2a0e5b9276b908c65f73a7267170618a54c5f8a7b337d2df7a594365417f2eae8f8a58c8f8172"
     "f9319cf36b7fd6c55b80f21a03015156726096fd335e5e67f2dbf102702e608ccae6bec1fc63a42a99be5c3eb7107c3c"
     "54e9b9eb2bd5203b1c3b84e0a8b2f759409ba3eac9d91d402dcc0cc8f8961229ac9187b42b4de100000f000084080400"
     "803eebe4ed9e963ff985631ab1717ab1c13ae32bac5acbccb69f38cf776d9ef1060127a9c05cb850f7c01312693bf13a"
     "94af9d223ce45c54606e72ff0975a1399c21258ace40dd3804adfc19d58b39f9cf03d61bed439531249f07d4bba3ad5a"
     "19af45d5e79d51d627877628cf7592da0a198062f75757dc47485d1bad99aca7631400002053a1537c8090112a9b2973"
     "5f43d06bb1e9af915c7a587a1542a2f18456c01bb6"
    },
    {5, "{server} send handshake record", "complete record",
     "1703030296600da4860f2ee137f0fd4d12412b33e57c44be81466e6a3424008d14be7a3386403bfef354a92f19d986dd"
     "4d49c068f923f2b0738b7ede774b71fefcf840355d805cde32cd1146190af359f6a2d4e5b38da486f6af1221ab395d86"
     "c8f9053f6eb014f871ae46857d7afbccc0facc4e203c908c2677834fc2ae07002a3c6d2de7f9d3690796c0c6ea43e2d6"
     "f2e95e503ca6f08ee42cbb4e0d3511bddc68d6a6f4322e4b767295c4f77c3c22788554504a0b32c43a31ee643b786f5e"
     "abb0d29b613ade67063b7736fc93a97df8910dc7a29f9e33043c69ef7b6510e26a77655d34c0776d9459dcdd3d7e958f"
     "e1fc5793f1a2b5a1ba7e5328192bbd5bb3a50b3aef2cc632e6c5fdf4a6700da221505b00e6a9ad269590fae29ac067cc"
     "375789cef3b291bca710fbdd954c8cd7ef81c20942f16bd0eb1a7ecff9c81bee122ec40b6399e70c929bed3f474f4a0f"
     "a0bbf27d384d1caf6df93576a60064ef4446291f65ffb1806f72197de7775aca9dce57b7f629d0799722717f199e01bf"
     "717deb8cfeeb555090ddcf37542ada0f7a92727b04c0c9f98f9846ec42a61bc5226954cec4a6d86c73d9d75c31f4549a"
     "c37c1f1cb85c8cc0376b36d39b0545540d4d05f8842bcf88c38e3bf72762f9b08524f48781a72ddff9e93543d29b4619"
     "d5df8be66159e2634e92b78692677af588d7cf4210e74b625afb333f3c37c48d95852eb0071c2b3a387db5118f48a850"
     "199d5be16b0c660f3970f535c3f777f78dd7040fda6824e52e86c64a81cb9703038a416ed267ac149439cc1b52a77d24"
     "99209d3baa272e57d29a4eead44bf2111c47ef95d363c8bd0209d314516a6aa54a437421232f82bf2af78200e54669f6"
     "1038c1dca38003ad51c58c2f0847ee3581618601e5d1756d529296de73eaff5403f8dbf1843f78e7edc27c"
    },
    {5, "{server} derive secret \"tls13 c ap traffic\"", "PRK",
     "2af46f9030daf87dcff54ba58f97bdccc873efbe22768a540991438c191702bf"
    },
    {5, "{server} derive secret \"tls13 c ap traffic\"", "hash",
     "680d6ab7a073a74ec9a62a64e7478f2d6550fa0c657b3e0280c4af8a0e5021b9"
    },
    {5, "{server} derive secret \"tls13 c ap traffic\"", "info",
     "002012746c7331332063206170207472616666696320680d6ab7a073a74ec9a62a64e7478f2d6550fa0c657b3e0280c4"
     "af8a0e5021b9"
    },
    {5, "{server} derive secret \"tls13 c ap traffic\"", "expanded",
     "3c7a21912047af944c1668a9e31953af4bfb32685aca3c4a34769041c3978084"
    },
    {5, "{server} derive secret \"tls13 s ap traffic\"", "PRK",
     "2af46f9030daf87dcff54ba58f97bdccc873efbe22768a540991438c191702bf"
    },
    {5, "{server} derive secret \"tls13 s ap traffic\"", "hash",
     "680d6ab7a073a74ec9a62a64e7478f2d6550fa0c657b3e0280c4af8a0e5021b9"
    },
    {5, "{server} derive secret \"tls13 s ap traffic\"", "info",
     "002012746c7331332073206170207472616666696320680d6ab7a073a74ec9a62a64e7478f2d6550fa0c657b3e0280c4"
     "af8a0e5021b9"
    },
    {5, "{server} derive secret \"tls13 s ap traffic\"", "expanded",
     "0d0f550ce40f648a1fee8977f6954eaffa58f1cdd02093bb2418441b52628913"
    },
    {5, "{server} derive secret \"tls13 exp master\"", "PRK",
     "2af46f9030daf87dcff54ba58f97bdccc873efbe22768a540991438c191702bf"
    },
    {5, "{server} derive secret \"tls13 exp master\"", "hash",
     "680d6ab7a073a74ec9a62a64e7478f2d6550fa0c657b3e0280c4af8a0e5021b9"
    },
    {5, "{server} derive secret \"tls13 exp master\"", "info",
     "002010746c73313320657870206d617374657220680d6ab7a073a74ec9a62a64e7478f2d6550fa0c657b3e0280c4af8a"
     "0e5021b9"
    },
    {5, "{server} derive secret \"tls13 exp master\"", "expanded",
     "adabe284c9f1af6873cf2cf1612847ec817c8d5f2b64f6de76e7be9e895fbfee"
    },
    {5, "{server} derive write traffic keys for application data", "PRK",
     "0d0f550ce40f648a1fee8977f6954eaffa58f1cdd02093bb2418441b52628913"
    },
    {5, "{server} derive write traffic keys for application data", "key info",
     "001009746c733133206b657900"
    },
    {5, "{server} derive write traffic keys for application data", "key expanded",
     "e6b64f01beb5154e0d2da9d4481f87de"
    },
    {5, "{server} derive write traffic keys for application data", "iv info",
     "000c08746c73313320697600"
    },
    {5, "{server} derive write traffic keys for application data", "iv expanded",
     "d7d2ab240f392a7b5e2fc01a"
    },
    {5, "{server} derive read traffic keys for handshake data", "PRK",
     "283b461617de926092bef1ff41848243da408623c79b3a445f200a3131070da3"
    },
    {5, "{server} derive read traffic keys for handshake data", "key info",
     "001009746c733133206b657900"
    },
    {5, "{server} derive read traffic keys for handshake data", "key expanded",
     "a80abeb95f0945e62facdfa3b6c7c96f"
    },
    {5, "{server} derive read traffic keys for handshake data", "iv info",
     "000c08746c73313320697600"
    },
    {5, "{server} derive read traffic keys for handshake data", "iv expanded",
     "f0c5b7d1139dca1f31d5d333"
    },
    {5, "{client} derive secret for handshake \"tls13 derived\"", "PRK",
     "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"
    },
    {5, "{client} derive secret for handshake \"tls13 derived\"", "hash",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    },
    {5, "{client} derive secret for handshake \"tls13 derived\"", "info",
     "00200d746c733133206465726976656420e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8"
     "55"
    },
    {5, "{client} derive secret for handshake \"tls13 derived\"", "expanded",
     "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"
    },
    {5, "{client} calculate finished \"tls13 finished\"", "PRK",
     "283b461617de926092bef1ff41848243da408623c79b3a445f200a3131070da3"
    },
    {5, "{client} calculate finished \"tls13 finished\"", "info",
     "00200e746c7331332066696e697368656400"
    },
    {5, "{client} calculate finished \"tls13 finished\"", "expanded",
     "1dcc18c65292fb1402d340748834d957ab95f93a1439a82218c35397769b9718"
    },
    {5, "{client} calculate finished \"tls13 finished\"", "finished",
     "0e1504631ac546cd682f3720266675959469403050825e5d14ae453b07384b31"
    },
    {5, "{client} construct a Finished handshake message", "Finished",
     "140000200e1504631ac546cd682f3720266675959469403050825e5d14ae453b07384b31"
    },
    {5, "{client} send handshake record", "payload",
     "140000200e1504631ac546cd682f3720266675959469403050825e5d14ae453b07384b31"
    },
    {5, "{client} send handshake record", "complete record",
     "17030300356789a8b91485f56bdf308087d3b4130efb1bbb6aa62c8947d991c7b1fea6ea7dd03b104ea0b0526ee2b3a8"
     "84b39fe03d1fd2e58635"
    },
    {5, "{client} derive write traffic keys for application data", "PRK",
     "3c7a21912047af944c1668a9e31953af4bfb32685aca3c4a34769041c3978084"
    },
    {5, "{client} derive write traffic keys for application data", "key info",
     "001009746c733133206b657900"
    },
    {5, "{client} derive write traffic keys for application data", "key expanded",
     "26545d98e74c85a56295c036c58f2b24"
    },
    {5, "{client} derive write traffic keys for application data", "iv info",
     "000c08746c73313320697600"
    },
    {5, "{client} derive write traffic keys for application data", "iv expanded",
     "491e4e6d4ab9350701d9753d"
    },
    {5, "{client} derive secret \"tls13 res master\"", "PRK",
     "2af46f9030daf87dcff54ba58f97bdccc873efbe22768a540991438c191702bf"
    },
    {5, "{client} derive secret \"tls13 res master\"", "hash",
     "ffcf49ea1387ffb6649159bf3d2be0226943b8287b096eeaf154937a21b76055"
    },
    {5, "{client} derive secret \"tls13 res master\"", "info",
     "002010746c73313320726573206d617374657220ffcf49ea1387ffb6649159bf3d2be0226943b8287b096eeaf154937a"
     "21b76055"
    },
    {5, "{client} derive secret \"tls13 res master\"", "expanded",
     "5a3c5d8ed25cb13bd376a7b9012eb93c47cb1946b6caff78f5ab2ef5f19e4519"
    },
    {5, "{client} send alert record", "payload",
     "0100"
    },
    {5, "{client} send alert record", "complete record",
     "1703030013e42cc34c179097d68cd689fd1a8de7176dc494"
    },
    {5, "{server} send alert record", "payload",
     "0100"
    },
    {5, "{server} send alert record", "complete record",
     "1703030013c510ed1c391d76e3ca1bb208b5978ab232e563"
    },
};

}  // namespace rfc8448_trace
