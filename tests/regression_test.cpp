// regression_test.cpp — pins every compressed byte: the size and SHA-256 of the file the program writes for a fixed
// set of inputs of every mode. A row that changes means the format changed, which no change of speed or structure
// may do. Inputs are generated here, or taken from Debian packages (a row whose packaged input is not the one
// recorded is skipped with a message: the package changed, not qarn).
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "helpers.h"
#include "qarn.h"
#include "util.h"

using namespace qarn;

namespace fs = std::filesystem;

namespace {

// Gives n copies of one byte with no separator. one-token.txt asks for 50,000,000 of them, and its
// row pins mode 3, so text mode hands such an input over to mixed mode.
bytes long_token(size_t n) { return bytes(n, 'x'); }

// Runs the command through the shell and returns everything it writes to standard output. The exit
// status is never looked at, so a command that fails or isn't installed gives whatever it wrote,
// usually nothing. The test reads that empty result as a missing package.
bytes program_output(const std::string& command) {
  bytes out;
  // Standard error is dropped so a shell complaint about a missing program can't end up in the
  // bytes. If popen itself fails, the result stays empty.
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    uint8_t buf[65536];
    // Reads in 64 KiB chunks until fread returns 0, at end of stream or on a read error, appending
    // each chunk in order.
    for (size_t k; (k = fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + k);
    pclose(p);
  }
  return out;
}

// The whole text from the first verse to the last, as one input shared by bible.txt and bible.dat.
// That is why both rows pin the same input SHA-256.
bytes bible() { return program_output("bible -f 'Gen1:1-Rev22:21'"); }

// Turns a PNG into a binary PPM with 8-bit samples on standard output. It returns empty when
// either the picture or the converter is absent, so the row is skipped rather than failed.
bytes photo(const std::string& png) {
  if (!fs::exists(png) || !fs::exists("/usr/bin/convert")) return {};
  // The path is put in single quotes for the shell; none of the three picture paths above holds a
  // quote.
  return program_output("/usr/bin/convert '" + png + "' -depth 8 ppm:-");
}

// Resolves symbolic links before reading, so the bytes of the real file are pinned. A missing path
// gives empty bytes, which the test treats like an absent package.
bytes file(const std::string& p) { return fs::exists(p) ? read_bytes(fs::canonical(p)) : bytes{}; }

// Picture files read through photo(). Flower is used twice, as flower.pnm in image mode and
// flower.dat in mixed mode, so both rows pin the same input hash, while their files differ:
// 3342541 bytes against 7426266.
const std::string flower = "/usr/share/libjxl-testdata/jxl/flower/flower.png";
const std::string bliznaca = "/usr/share/libjxl-testdata/external/wesaturate/500px/u76c0g_bliznaca_srgb8.png";
const std::string keong = "/usr/share/libjxl-testdata/external/wesaturate/500px/cvo9xd_keong_macan_srgb8.png";

struct input {
  std::string name;  // the input's file name, which picks the mode
  // Called once per test run. Every generator must give the same bytes each time, or the pinned
  // sizes and hashes can't hold.
  std::function<bytes()> make;
  bool packaged;     // from a Debian package: the row pins the input's SHA-256 as well
};

bytes with_header(const std::string& head, const bytes& samples) {
  bytes b = to_bytes(head);
  b.insert(b.end(), samples.begin(), samples.end());
  return b;
}

// Returns what follows the third newline, which is the samples of a PNM whose header is three
// lines with no comment. For "P6\n300 200\n255\n", i stops at 15. The input must hold at least
// three newlines.
bytes samples_of(const bytes& pnm) {
  size_t lines = 0, i = 0;
  while (lines < 3) lines += pnm[i++] == '\n';
  return bytes(pnm.begin() + static_cast<long>(i), pnm.end());
}

// Every name needs a row in table unless it is skipped. The extension picks the mode tried first,
// and the table records the mode actually written: noise.txt ends in mode 0, for instance, and
// one-token.txt in mode 3.
const std::vector<input> inputs = {
    // stored mode
    {"empty.bin", [] { return bytes{}; }, false},
    {"one.bin", [] { return bytes{42}; }, false},
    {"random.bin", [] { return random_bytes(70000, 1); }, false},
    {"prose.bin", [] { return prose(30000, 300, 2); }, false},
    // text mode, and its fallbacks to stored and mixed mode
    {"empty.txt", [] { return bytes{}; }, false},
    {"short.txt", [] { return to_bytes("a few words\n"); }, false},
    {"noise.txt", [] { return random_bytes(30000, 3); }, false},
    {"prose.txt", [] { return prose(400000, 2000, 4); }, false},
    {"open-end.txt", [] { return prose(200000, 2000, 5, "end"); }, false},
    {"vocabulary.txt", [] { return prose(3000000, 200000, 6); }, false},
    {"one-token.txt", [] { return long_token(50000000); }, false},
    // image mode, and its fallbacks
    {"ramp.pnm", [] { return picture(300, 200, 7); }, false},
    {"grey.pnm", [] { return picture(256, 160, 8, true); }, false},
    {"column.pnm", [] { return picture(1, 20000, 9); }, false},
    {"row.pnm", [] { return picture(20000, 1, 10); }, false},
    {"noisy.pnm", [] { return picture(120, 80, 11, false, 256); }, false},
    {"large.pnm", [] { return picture(1500, 1000, 12); }, false},
    {"comment.pnm",
     [] { return with_header("P6\n# made by hand\n300 200\n255\n", samples_of(picture(300, 200, 7))); }, false},
    {"maxval.pnm", [] { return with_header("P6\n300 200\n100\n", samples_of(picture(300, 200, 7))); }, false},
    // mixed mode (two workers from a megabyte on), and its fallback to stored mode
    {"empty.dat", [] { return bytes{}; }, false},
    {"small.dat", [] { return binary(40000, 13); }, false},
    {"records.dat", [] { return records(60000, 13); }, false},
    {"binary.dat", [] { return binary(300000, 14); }, false},
    {"large.dat", [] { return binary(3000000, 15); }, false},
    {"random.dat", [] { return random_bytes(50000, 16); }, false},
    {"prose.dat", [] { return prose(500000, 2000, 17); }, false},
    // real data from Debian packages
    {"bible.txt", bible, true},
    {"bible.dat", bible, true},
    {"flower.pnm", [] { return photo(flower); }, true},
    {"bliznaca.pnm", [] { return photo(bliznaca); }, true},
    {"keong.pnm", [] { return photo(keong); }, true},
    {"flower.dat", [] { return photo(flower); }, true},
    {"ls.dat", [] { return file("/usr/bin/ls"); }, true},
};

// ---- The table. ----

struct pinned {
  const char* name;
  const char* input_sha256;  // packaged inputs only
  uint32_t mode;             // the mode number the file starts with
  // Size of the whole compressed file in bytes. A stored file is four bytes longer than its input,
  // as empty.bin (4) and one.bin (5) show.
  uint64_t size;
  // SHA-256 of the whole compressed file, in hex.
  const char* sha256;
};

// One row per input name, matched by name alone. The three empty inputs share one size and hash:
// whatever the extension, empty data gives the same four-byte file. A changed hash fails even when
// the size is unchanged.
const pinned table[] = {
    {"empty.bin", nullptr, 0, 4, "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119"},
    {"one.bin", nullptr, 0, 5, "c9fbac009d8eda5d25c9aabb2b6794bc9a801afd17adef7878c6539204eb0f82"},
    {"random.bin", nullptr, 0, 70004, "0e42b46392fd8151b23136d3f97924160130037269d760860976df38a2feb7cc"},
    {"prose.bin", nullptr, 0, 30004, "4173db8e051d0d6114f841a9c3638ed6ca726fbbaa9cde5f56c3231754c87807"},
    {"empty.txt", nullptr, 0, 4, "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119"},
    {"short.txt", nullptr, 0, 16, "a22603a95366a1acd9ff44513dd63f4ebd2c25f0ee134be4ed3e940fd42613ba"},
    {"noise.txt", nullptr, 0, 30004, "c27dd98b2c15d7a709d22ed62879b2cc9daf7bdb45420ad363a13097ab006747"},
    {"prose.txt", nullptr, 1, 139778, "5d4009adcf0c64806a0ba89d8bf5fd9f2c9abfb29a7dd1a3bb349b9dc71da6ce"},
    {"open-end.txt", nullptr, 1, 78193, "bcb74549648d55c4065e025b5aeddf761c911f5938fad94f62a89a74ad3a4f82"},
    {"vocabulary.txt", nullptr, 1, 1434566, "dd141e7ec9917e6766f01782b6d4656b38b4736a6f9b21796a328c69bbf8b7cc"},
    {"one-token.txt", nullptr, 3, 1793, "50b140dcb5fd869d395738aece6dff7b2ba735666314ea5088f1c0eb7f3b9af1"},
    {"ramp.pnm", nullptr, 2, 78716, "7f9f9a999c08f07158d8961f9fcdb8f2212fffaaddfd264479b14da5a5881720"},
    {"grey.pnm", nullptr, 2, 19806, "a3f3153090ef16e3ffcf5492a63cd9a3015eaa7e0a76a59b0b5a7930f59fed5d"},
    {"column.pnm", nullptr, 2, 25058, "bd7cb096a85594e7280a6547146722f5ff9a344d567138bc66449058ef3accd6"},
    {"row.pnm", nullptr, 2, 46200, "34b79d1d9c6e34664d46239978b274c5563bdc1edf244e60ba5de7f0ae42b60e"},
    {"noisy.pnm", nullptr, 0, 28818, "d9ed48d2c5533a6ab8d3f2d481222256a6846a0446076b3d0686997483d987fe"},
    {"large.pnm", nullptr, 2, 1993674, "27d612a42eb23b67146d9eab536bb2e5f66ce5bfa63e7840f835bcb02acb1daa"},
    {"comment.pnm", nullptr, 0, 180034, "a2e20ec88ed7e4b9f6918f47e7b4fa9a88f1869a27f6c80f590e3b615610e161"},
    {"maxval.pnm", nullptr, 0, 180019, "7052e0ea7598b4e12ebc8387b60197158a57c69f15a4185ee69d7d22db39c22a"},
    {"empty.dat", nullptr, 0, 4, "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119"},
    {"small.dat", nullptr, 0, 40004, "a3f09bee8687a9892efc4ce38424d67033080b2f2bc56d1ed13e627cda82e187"},
    {"records.dat", nullptr, 3, 23388, "7af4e11493adae789376d232b66a30cf4deac7f75b592e5a7a2d1b8f9aa8d45f"},
    {"binary.dat", nullptr, 3, 247390, "5b9d09da57e601203300d3fd829ff251f69bdbdacaba1262bdb5a91651e5e2e7"},
    {"large.dat", nullptr, 3, 1627707, "3156608cfbcd7973cc55eacd8d32baaee46f5699ea3d16763538b22e8858d4b2"},
    {"random.dat", nullptr, 0, 50004, "605087a3fb4f1613ce131213e0ce6dd23692d348af550d758a5bf812fffa8abe"},
    {"prose.dat", nullptr, 3, 200230, "776c03e773e0dfe6a7d7ab5a81f564c59f2853260622372db53a04a200aa6067"},
    {"bible.txt", "cd45f0c9cedab8e4439bd6486c8952c77cc8b0ecc5d1f6ae3513f2039f47229d", 1, 1266489,
     "e43464615c16ce8d12e9b85eaa4d6ef3be84c2c3c103b942b96f4614e265a500"},
    {"bible.dat", "cd45f0c9cedab8e4439bd6486c8952c77cc8b0ecc5d1f6ae3513f2039f47229d", 3, 1219703,
     "6f53b0078728350f1ee38c099665538f2205e47a16d27cb43fc00a297fecfa9a"},
    {"flower.pnm", "b134697d49b86668c188f8fb1dfd68f05f8d1a7bae7039f1fc60743b9ed4003f", 2, 3342541,
     "36186fc3ab1930c7cb7288b1933267a1381d5c01b2bd38713e35e02d963b6d8c"},
    {"bliznaca.pnm", "f6d5fa1946b72dff75492b1583fbede4376acda3b8b894da76dc30e0d5d4139e", 2, 302936,
     "6355162c301a4ba70e39aaceaaf31341f3734c788f558c85b4a5a09f9280cc05"},
    {"keong.pnm", "f66e5348f4436c69aa7a216b477012564487edc41f94bca481f3e77b55460a06", 2, 310509,
     "d490ae994df128f1c82f6e378eda16aba7eef3a6f31a8fdc1b8c1ffe6f50e0e4"},
    {"flower.dat", "b134697d49b86668c188f8fb1dfd68f05f8d1a7bae7039f1fc60743b9ed4003f", 3, 7426266,
     "9c4dddd1f6ed4f513a2c875df6f535f435682981dec7912abe46815225eaf5e3"},
    {"ls.dat", "cb30d69b24245bf2ecdc9e7f53bbad19159999970b6d82c0c00c7d32d9e37aa4", 3, 130740,
     "a2b3bf4c7c7cd9f55fd35a4b33abd3c4f489299d1678a1395cd90e9f2aed6a78"},
};

// Linear search by name. It returns the first match, or nullptr when the input has no row, which
// the test reports together with the row to add.
const pinned* row_of(const std::string& name) {
  for (const pinned& p : table)
    if (name == p.name) return &p;
  return nullptr;
}

// Formats a row exactly as the table writes it, so a failure message can be pasted in as it
// stands. The mode is printed as the file's first byte, and 99 marks a file shorter than the
// four-byte mode word.
std::string row_text(const std::string& name, const std::string& input_sha, const bytes& file) {
  return "{\"" + name + "\", " + (input_sha.empty() ? std::string("nullptr") : "\"" + input_sha + "\"") + ", " +
         std::to_string(file.size() >= 4 ? file[0] : 99) + ", " + std::to_string(file.size()) + ", \"" +
         sha256_hex(file) + "\"},";
}

// scratch_test supplies path(), which names the files the program reads and writes below.
class regression_table : public scratch_test {};

// Each input goes through the program itself, compressing and then decompressing. That pins the
// command line, the mode choice and the file layout, and the round trip is checked even when a row
// is missing.
TEST_F(regression_table, every_compressed_file_is_unchanged) {
  std::string skipped;
  for (const input& in : inputs) {
    SCOPED_TRACE(in.name);
    // Made once, then used both for the input's hash and for the file written out.
    const bytes data = in.make();
    // Only packaged inputs are hashed. Generated ones pass an empty string, which row_text prints
    // as nullptr.
    const std::string input_sha = in.packaged ? sha256_hex(data) : "";
    const pinned* row = row_of(in.name);
    // Empty data from a packaged source means its program or file was absent. This check comes
    // before the hash check, which would otherwise report the input as changed.
    if (in.packaged && data.empty()) {
      skipped += "\n  " + in.name + ": its package is not installed";
      continue;
    }
    // A packaged input with no row is not skipped. It falls through and fails with a row to add,
    // carrying its input hash.
    if (row && in.packaged && input_sha != row->input_sha256) {
      skipped += "\n  " + in.name + ": the packaged input changed (SHA-256 " + input_sha + ")";
      continue;
    }
    const fs::path src = path(in.name), packed = path(in.name + ".q"), back = path(in.name + ".back");
    write_bytes(src, data);
    // -c compresses src into packed. A nonzero status stops the whole test, since nothing after it
    // can be checked without a file.
    const run_result c = run_qarn({"-c", src, packed});
    ASSERT_EQ(c.status, 0) << c.output;
    const bytes file = read_bytes(packed);
    const std::string sha = sha256_hex(file);
    if (!row) {
      ADD_FAILURE() << "no row in the table; the file is\n" << row_text(in.name, input_sha, file);
    } else {
      // The mode word comes from the first four bytes. A shorter file gets ~0u, which matches no
      // row.
      const uint32_t mode = file.size() >= 4 ? get_u32(file.data()) : ~0u;
      EXPECT_EQ(mode, row->mode) << in.name << " is now written in another mode";
      EXPECT_EQ(file.size(), row->size) << "the compressed file of " << in.name << " (mode " << row->mode
                                        << ") changed size";
      EXPECT_EQ(sha, row->sha256) << "the compressed file of " << in.name << " (mode " << row->mode
                                  << ") changed; it is now\n" << row_text(in.name, input_sha, file);
    }
    // Decompressing with -d must give back the exact input, whatever the table says.
    const run_result d = run_qarn({"-d", packed, back});
    ASSERT_EQ(d.status, 0) << d.output;
    EXPECT_BYTES_EQ(data, read_bytes(back));
    // Each input's three files are removed before the next input is written.
    fs::remove(src);
    fs::remove(packed);
    fs::remove(back);
  }
  // Skipped rows are printed rather than failed, so a machine without the packages still passes.
  if (!skipped.empty()) std::printf("regression rows skipped:%s\n", skipped.c_str());
}

// ---- The levels: the files of qz's encoders. ----
// Each level writes files of the same formats, pinned here through the buffer layer (qz --format=qarn -N writes
// these bytes). Text and stored data are the same file at every level, so one input of each checks that only.

struct level_input {
  std::string name;
  uint32_t mode;
  // Unlike the main table, the mode is given here and passed straight to compress_buffer; no file
  // name is involved.
  std::function<bytes()> make;
};

// Only mixed and image inputs appear, because text and stored files don't vary by level, as the
// last test checks. Every name but segments.dat reuses a main-table input built the same way.
const std::vector<level_input> level_inputs = {
    {"binary.dat", 3, [] { return binary(300000, 14); }},
    {"records.dat", 3, [] { return records(60000, 13); }},
    {"prose.dat", 3, [] { return prose(500000, 2000, 17); }},
    {"segments.dat", 3, [] { return binary(5000000, 18); }},  // parsed in segments
    {"ramp.pnm", 2, [] { return picture(300, 200, 7); }},
    {"large.pnm", 2, [] { return picture(1500, 1000, 12); }},
    {"bliznaca.pnm", 2, [] { return photo(bliznaca); }},  // packaged: its input is pinned by the table above
};

// Keyed by name and level together.
struct level_pinned {
  const char* name;
  int level;
  uint32_t mode;
  uint64_t size;
  const char* sha256;
};

// Nine rows per input, for levels 1 to 9. The image rows up to level 7 are the same file as the
// main table's ramp.pnm, large.pnm and bliznaca.pnm rows (78716 bytes for ramp.pnm at every
// level). For every input but segments.dat, level 9 repeats level 8 byte for byte.
const level_pinned level_table[] = {
    {"binary.dat", 1, 3, 207717, "2fd0c7ee6ea2ff5052cf14168736f13311b6dc24abee0752669463132831f8c8"},
    {"binary.dat", 2, 3, 213239, "3918f92a4d0e9c3e9b837b93b25e3099cdcc34ac631d2f19f187b3d88363cfc7"},
    {"binary.dat", 3, 3, 213297, "2ae63bbed49dfd9188592cc4e3d8f985e833a8bd7b3ed0b05a359f2273613721"},
    {"binary.dat", 4, 3, 219330, "b0246be804b6c88779d0d1d08a6a9820347faccbb6bee899273048bd0ed15a1e"},
    {"binary.dat", 5, 3, 219216, "b5cfbce133b16ca9ec880814814b79d14e41e1970cd3ab27992590e302855e77"},
    {"binary.dat", 6, 3, 218336, "a5ec6606b3757751a7c3fdf4536796328dff3e3d979fadcded5eb592697dd869"},
    {"binary.dat", 7, 3, 218368, "1402e88e5cd86c306fe43570294673104c3e715be28305dbf591e28f491b92e1"},
    {"binary.dat", 8, 3, 219668, "3661903190fa5d0d54567904237f5a4b962473d0500ec8a4b564204352f2a8d4"},
    {"binary.dat", 9, 3, 219668, "3661903190fa5d0d54567904237f5a4b962473d0500ec8a4b564204352f2a8d4"},
    {"records.dat", 1, 3, 19727, "352f57bc6658bd5b6c83b53ba11e34a4a7608f587b4cab741a3e5975d729dca8"},
    {"records.dat", 2, 3, 21571, "1b1356b6fe97ef71ea88545207f12dc607596d754801299986cb536db61fda91"},
    {"records.dat", 3, 3, 21631, "6741a4a6a615c563103b0e071e69326eee29c983dde689596e015ec190618dd9"},
    {"records.dat", 4, 3, 21563, "6c055b0b9b04871cec021d919ecc2cc82e7cba1c8e965f14c2bc76217efb3b96"},
    {"records.dat", 5, 3, 21421, "0a27b5a567edd21f76863ddb90ab7a2342a14448d941b0dea2b68bc05347014d"},
    {"records.dat", 6, 3, 21059, "28883d087adb613f0565c492929517d348df1ed2f09bd6b2810699160a80a9e7"},
    {"records.dat", 7, 3, 21136, "14c492fe465a85b2ecba4d25e8cf349d2f94ba5582a70305e5c27c5e931313a5"},
    {"records.dat", 8, 3, 20142, "a3c536b9382db95bcd652e74859a23965599c9f4ac6df92b87b30f2010ac0084"},
    {"records.dat", 9, 3, 20142, "a3c536b9382db95bcd652e74859a23965599c9f4ac6df92b87b30f2010ac0084"},
    {"prose.dat", 1, 3, 195137, "70a3f6b485100e73f2a675f89e5f3f8c56ca4b3a7b25f6dfe8fbd00ebdda6ae8"},
    {"prose.dat", 2, 3, 194132, "7b9535cef164e2e86a1239fd5f5c4ebcc1be07c4b99f4ed947889c8245fa98da"},
    {"prose.dat", 3, 3, 193912, "50f83cd9367c46e960a23968318c7d51ddd77d458b768870994635844df40258"},
    {"prose.dat", 4, 3, 192430, "8a01afc8e0f8c47d8bce035beaed60a6e0ee3d103f3c6ff109c22d59d1b7a824"},
    {"prose.dat", 5, 3, 192064, "85df0285f1bb085cb57bdc75edded22488ae32ac889454aa3c6216a0e1da6df1"},
    {"prose.dat", 6, 3, 191823, "65912ddec3f32a50da142bbffaa955652671f2896092ffc4436ab8aaf5366365"},
    {"prose.dat", 7, 3, 191826, "ea3a2456d0523ee157406b938b26fa39344f683fd6d2dd4edb83288d89fe25d9"},
    {"prose.dat", 8, 3, 189393, "d86f55c533418607004cc1a1774faab65cdd03a8cd6daed023b77968049ac240"},
    {"prose.dat", 9, 3, 189393, "d86f55c533418607004cc1a1774faab65cdd03a8cd6daed023b77968049ac240"},
    {"segments.dat", 1, 3, 2396220, "40cb7ae162212bc9df48e9cc41302df9730983846ce8b16859557ad57b223745"},
    {"segments.dat", 2, 3, 2436499, "ff9351ae4ae8410eab562ffff1387b69e8a36b0408b018a76ff88569b5b9690c"},
    {"segments.dat", 3, 3, 2434009, "7799a7e68ea04938c1abbda932dca238a1e502ea97dff3fe03e0927cdf5bcdc9"},
    {"segments.dat", 4, 3, 2495965, "0bd748391b476ac3f17f324bcf1a257ad1450714d06829b12c2a0bfd3a4f8924"},
    {"segments.dat", 5, 3, 2493834, "18643f14286d30b39f21c12ad1b89baa80d41ab4e75f0adb013300e23d97e76d"},
    {"segments.dat", 6, 3, 2488401, "471ac57c3daa33e12e9a643606640212fbdd0a058f514241d7a18ce267128735"},
    {"segments.dat", 7, 3, 2497164, "3dbec9219eb0f9d8aaa2a1af4f81ca49bc6f3b9f691b55ec58c8a9eb2645b16a"},
    {"segments.dat", 8, 3, 2485068, "a4d901c67c96837f3c5c9654b147acae01c0a5b64c86f8453122f41d8087561d"},
    {"segments.dat", 9, 3, 2492186, "0c1f37929db946d682dec0ebac30eb624928be5e81760fb954df90bdd92bf7b9"},
    {"ramp.pnm", 1, 2, 78716, "7f9f9a999c08f07158d8961f9fcdb8f2212fffaaddfd264479b14da5a5881720"},
    {"ramp.pnm", 2, 2, 78716, "7f9f9a999c08f07158d8961f9fcdb8f2212fffaaddfd264479b14da5a5881720"},
    {"ramp.pnm", 3, 2, 78716, "7f9f9a999c08f07158d8961f9fcdb8f2212fffaaddfd264479b14da5a5881720"},
    {"ramp.pnm", 4, 2, 78716, "7f9f9a999c08f07158d8961f9fcdb8f2212fffaaddfd264479b14da5a5881720"},
    {"ramp.pnm", 5, 2, 78716, "7f9f9a999c08f07158d8961f9fcdb8f2212fffaaddfd264479b14da5a5881720"},
    {"ramp.pnm", 6, 2, 78716, "7f9f9a999c08f07158d8961f9fcdb8f2212fffaaddfd264479b14da5a5881720"},
    {"ramp.pnm", 7, 2, 78716, "7f9f9a999c08f07158d8961f9fcdb8f2212fffaaddfd264479b14da5a5881720"},
    {"ramp.pnm", 8, 2, 78716, "7f9f9a999c08f07158d8961f9fcdb8f2212fffaaddfd264479b14da5a5881720"},
    {"ramp.pnm", 9, 2, 78716, "7f9f9a999c08f07158d8961f9fcdb8f2212fffaaddfd264479b14da5a5881720"},
    {"large.pnm", 1, 2, 1993674, "27d612a42eb23b67146d9eab536bb2e5f66ce5bfa63e7840f835bcb02acb1daa"},
    {"large.pnm", 2, 2, 1993674, "27d612a42eb23b67146d9eab536bb2e5f66ce5bfa63e7840f835bcb02acb1daa"},
    {"large.pnm", 3, 2, 1993674, "27d612a42eb23b67146d9eab536bb2e5f66ce5bfa63e7840f835bcb02acb1daa"},
    {"large.pnm", 4, 2, 1993674, "27d612a42eb23b67146d9eab536bb2e5f66ce5bfa63e7840f835bcb02acb1daa"},
    {"large.pnm", 5, 2, 1993674, "27d612a42eb23b67146d9eab536bb2e5f66ce5bfa63e7840f835bcb02acb1daa"},
    {"large.pnm", 6, 2, 1993674, "27d612a42eb23b67146d9eab536bb2e5f66ce5bfa63e7840f835bcb02acb1daa"},
    {"large.pnm", 7, 2, 1993674, "27d612a42eb23b67146d9eab536bb2e5f66ce5bfa63e7840f835bcb02acb1daa"},
    {"large.pnm", 8, 2, 1993674, "27d612a42eb23b67146d9eab536bb2e5f66ce5bfa63e7840f835bcb02acb1daa"},
    {"large.pnm", 9, 2, 1993674, "27d612a42eb23b67146d9eab536bb2e5f66ce5bfa63e7840f835bcb02acb1daa"},
    {"bliznaca.pnm", 1, 2, 302936, "6355162c301a4ba70e39aaceaaf31341f3734c788f558c85b4a5a09f9280cc05"},
    {"bliznaca.pnm", 2, 2, 302936, "6355162c301a4ba70e39aaceaaf31341f3734c788f558c85b4a5a09f9280cc05"},
    {"bliznaca.pnm", 3, 2, 302936, "6355162c301a4ba70e39aaceaaf31341f3734c788f558c85b4a5a09f9280cc05"},
    {"bliznaca.pnm", 4, 2, 302936, "6355162c301a4ba70e39aaceaaf31341f3734c788f558c85b4a5a09f9280cc05"},
    {"bliznaca.pnm", 5, 2, 302936, "6355162c301a4ba70e39aaceaaf31341f3734c788f558c85b4a5a09f9280cc05"},
    {"bliznaca.pnm", 6, 2, 302936, "6355162c301a4ba70e39aaceaaf31341f3734c788f558c85b4a5a09f9280cc05"},
    {"bliznaca.pnm", 7, 2, 302936, "6355162c301a4ba70e39aaceaaf31341f3734c788f558c85b4a5a09f9280cc05"},
    {"bliznaca.pnm", 8, 2, 298330, "d3c183881d21bf5b43f9520abf057f6001cc093a3f3fa6eb83470c24c0fa1d55"},
    {"bliznaca.pnm", 9, 2, 298330, "d3c183881d21bf5b43f9520abf057f6001cc093a3f3fa6eb83470c24c0fa1d55"},
};

// The same pasteable form as row_text, keyed by level instead of the input hash.
std::string level_row_text(const std::string& name, int level, const bytes& file) {
  return "{\"" + name + "\", " + std::to_string(level) + ", " + std::to_string(file.size() >= 4 ? file[0] : 99) +
         ", " + std::to_string(file.size()) + ", \"" + sha256_hex(file) + "\"},";
}

// Compresses in memory, then copies the result into bytes so files can be compared with EXPECT_EQ
// and hashed.
bytes level_file(uint32_t mode, const bytes& data, int workers, int level) {
  const byte_buffer b = compress_buffer(mode, data.data(), data.size(), workers, level);
  return bytes(b.data(), b.data() + b.size());
}

// Pins each level's file through the buffer layer, checks that the worker count leaves the bytes
// alone, and decodes every file.
TEST(regression_levels, every_level_file_is_unchanged_and_restores) {
  std::string missing;
  for (const level_input& in : level_inputs) {
    const bytes data = in.make();
    const pinned* input_row = row_of(in.name);
    // Only a row with an input hash, that is a packaged input, can be skipped. Generated inputs,
    // including segments.dat, which has no row, always run. For bliznaca.pnm this reuses the main
    // table's input hash.
    if (input_row && input_row->input_sha256 && (data.empty() || sha256_hex(data) != input_row->input_sha256)) {
      std::printf("level rows of %s skipped: its packaged input is missing or changed\n", in.name.c_str());
      continue;
    }
    for (int level = level_min; level <= level_max; level++) {
      SCOPED_TRACE(in.name + " at level " + std::to_string(level));
      // The one-worker file is the one pinned. The two-worker file must equal it byte for byte.
      const bytes file = level_file(in.mode, data, 1, level);
      EXPECT_EQ(file, level_file(in.mode, data, 2, level)) << "the bytes depend on the number of workers";
      const level_pinned* row = nullptr;
      // Scans the whole table. With unique (name, level) pairs, the last match is also the only
      // one.
      for (const level_pinned& p : level_table)
        if (in.name == p.name && level == p.level) row = &p;
      if (!row) {
        // Missing rows are collected and reported once at the end as lines to paste, and the round
        // trip below still runs.
        missing += "\n    " + level_row_text(in.name, level, file);
      } else {
        EXPECT_EQ(get_u32(file.data()), row->mode);
        EXPECT_EQ(file.size(), row->size);
        EXPECT_EQ(sha256_hex(file), row->sha256) << "it is now\n" << level_row_text(in.name, level, file);
      }
      // Each level's file must decode back to the input, and no level is passed to the decoder.
      const byte_buffer back = decompress_buffer(file.data(), file.size());
      EXPECT_BYTES_EQ(data, bytes(back.data(), back.data() + back.size()));
    }
  }
  EXPECT_TRUE(missing.empty()) << "rows missing from the table:" << missing;
}

// Compares files with the one made at level_exact rather than with pinned hashes. The third case
// is noise.txt's input, which the main table shows falling back from text to stored mode, so that
// fallback must not depend on the level either.
TEST(regression_levels, text_and_stored_files_are_the_same_at_every_level) {
  const struct {
    uint32_t mode;
    bytes data;
  } cases[] = {{1, prose(400000, 2000, 4)}, {0, random_bytes(70000, 1)}, {1, random_bytes(30000, 3)}};
  for (const auto& c : cases) {
    // Workers is 0 in every call here, so both sides of each comparison are made the same way and
    // differ only in level.
    const bytes exact = level_file(c.mode, c.data, 0, level_exact);
    for (int level = level_min; level <= level_max; level++)
      EXPECT_EQ(exact, level_file(c.mode, c.data, 0, level)) << "mode " << c.mode << ", level " << level;
  }
}

}  // namespace
