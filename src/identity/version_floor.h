// The anti-rollback floor: a camera whose read-only root filesystem holds
// /etc/upfw/min-version installs no package older than the version written
// there. It closes the replay of an old package that a trusted key once
// signed: such a package still verifies, but its firmware version is below
// the floor that a later release raised.
//
// The file holds exactly one version word as four decimal numbers from 0
// to 255 separated by dots ("45.7.0.80"), without leading zeros (a lone
// "0" is a number), followed by at most one line end ("\n"); nothing else:
// no blanks, no carriage return, no second line, no comment.
//
// A package meets the floor when its root filesystem entry (slot "fs")
// and, when it carries data, its kernel entry (slot "ker") have versions
// of the floor's CPU family (byte a) that are not lower than the floor in
// b, c and d, compared in that order. A version of another CPU family is
// not comparable with the floor and is refused: the family is the chip the
// firmware is built for, and an installed bank of another family is
// exactly the old bank a replay would go back to.
//
// Without the file nothing changes. A file that cannot be read, or is not
// exactly one version, refuses every installation and extraction: a camera
// that meant to have a floor must not fall back to having none. So does a
// file that is a symbolic link to nothing, or lies under /etc/upfw when
// that is a link to nothing ("cannot read /etc/upfw/min-version: No such
// file or directory"): a floor kept on a data partition that is not
// mounted is not "no floor".
//
// Nothing here changes flash: the check reads the floor file and the
// package header held by the run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/upfw.h"

constexpr char kVersionFloorPath[] = "/etc/upfw/min-version";
constexpr size_t kVersionFloorMaxSize = 16;  // "255.255.255.255\n"

// Result of every refusal by the floor. Exit status 235.
constexpr int kVersionFloorOk = 0;
constexpr int kVersionFloorRefused = -21;
// Why the floor refused, each cause by name; result_code() gives
// kVersionFloorOk or kVersionFloorRefused for every cause (a switch without
// a default: a new cause does not build until it has one).
enum class VersionFloorError {
  kNone,
  kUnreadable,        // the file cannot be opened, examined or read, or is a link to nothing (or under one)
  kNotRegularFile,    // something that is no regular file is at its path
  kMalformed,         // its text is not exactly one version
  kOtherFamily,       // an entry's version is not of the floor's CPU family
  kBelowFloor,        // an entry's version is below the floor
  kHeaderUnreadable,  // the run holds no whole header of the package
};
[[nodiscard]] int result_code(VersionFloorError error);

// Parses len bytes of a floor file. kNone with *floor the version word, or
// kMalformed when they are not exactly one version as above. Reads no file.
[[nodiscard]] VersionFloorError version_floor_parse(const char* text, size_t len, uint32_t* floor);

// Reads /etc/upfw/min-version. kNone with *present false when it does not
// exist (and is no link to nothing, nor under one); kNone with *present
// true and *floor; the cause with the reason (naming the file) in message
// (kMessageSize bytes) when it cannot be read or is malformed. Prints
// nothing.
[[nodiscard]] VersionFloorError version_floor_load(Platform& p, bool* present, uint32_t* floor, char* message);

// Whether header meets floor. kNone, or the cause with the reason in
// message. Prints nothing.
[[nodiscard]] VersionFloorError version_floor_verdict(const UpfwHeader& header, uint32_t floor, char* message);

// The floor check of an installation or extraction, on the run's package
// and the header read when it was opened: kNone at once when there is no
// floor file; otherwise kNone when the package meets the floor, or the cause
// with the reason in message (nothing printed). A package without a whole
// header is refused.
[[nodiscard]] VersionFloorError upfw_version_floor_check(Platform& p, const UpfwPackage* package, char* message);
