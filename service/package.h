// The package format: one JSON document carrying a scrambled directory tree, its unpacker and packer.
#pragma once

int package_unpack();
