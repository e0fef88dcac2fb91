// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// Every input of a target's corpus, run once through the target, without
// libFuzzer: the corpus as tests that stay, as systemd replays its own.
// usage: fuzz_TARGET_replay FOLDER...
#include "fuzz.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
	int inputs = 0;
	for (int i = 1; i < argc; i++) {
		for (const auto &entry : std::filesystem::directory_iterator(argv[i])) {
			std::ifstream in(entry.path(), std::ios::binary);
			const std::vector<char> data((std::istreambuf_iterator<char>(in)),
						     std::istreambuf_iterator<char>());
			// Never null, as libFuzzer's inputs are not, empty ones too.
			static const uint8_t none[1] = {};
			LLVMFuzzerTestOneInput(data.empty() ? none
						: reinterpret_cast<const uint8_t *>(data.data()),
					       data.size());
			inputs++;
		}
	}
	std::printf("%d inputs replayed\n", inputs);
	return inputs > 0 ? 0 : 1;
}
