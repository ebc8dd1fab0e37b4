// The command lines of the writing tools, built as plain argument lists
// from the job's context and the held writer, before any process exists,
// so that every option rule can be checked on its own. The drivers hand
// the lists to their Process unchanged.
//
// The builders read the context's settings in the order the options come
// (a missing or mistyped setting throws the registry's message at that
// point) and look at the session's first path (directory or file); they
// start nothing and change nothing.
#pragma once

#include <string>
#include <vector>

#include "burn/BurnContext.h"
#include "burn/DriverUtil.h"
#include "proc/Process.h"

namespace vd {

using ToolArgs = std::vector<std::string>;
using driver::HeldWriter;

// True when the session is a data session (its first path a directory)
// and images go to cdrecord on the fly (`imageOnTheFly`).
bool writesImageOnTheFly(const BurnContext& ctx);

// cdrecord, after the "dev=" argument of the Cdrecord constructor.
// A write of the session: the configured arguments, the overburn
// arguments when the job asks for overburning, the write options (burnfree,
// laser off, grace time, multisession, speed, -v) and the source: the
// image on standard input on the fly, the writer's image file, or the
// audio or image tracks.
ToolArgs cdrecordWriteArgs(const BurnContext& ctx, const HeldWriter& writer);
// A copy from the raw device of the context's reader; throws "Internal
// error: Has no reader" without one.
ToolArgs cdrecordCopyArgs(const BurnContext& ctx, const HeldWriter& writer);
// Blanking; mode is what follows "blank=".
ToolArgs cdrecordBlankArgs(const BurnContext& ctx, const std::string& mode);

// cdrdao's copy from the context's reader to the writer; throws
// "Internal error: Has no reader" without one.
ToolArgs cdrdaoCopyArgs(const BurnContext& ctx, const HeldWriter& writer);

// growisofs writing the session: the options before the image tool's
// (which startMkisofs adds for a data session).
ToolArgs growisofsWriteArgs(const BurnContext& ctx, const HeldWriter& writer);
// growisofs blanking a DVD: with mode "all" the disc is overwritten with
// zeros, otherwise an empty file system from blankDir is written.
ToolArgs growisofsBlankArgs(const BurnContext& ctx, const HeldWriter& writer,
                            const std::string& mode, const std::string& blankDir);

// readcd's test read of the first two sectors into target.
ToolArgs readcdArgs(const BurnContext& ctx, const HeldWriter& writer, const std::string& target);

// Appends the list to the tool's arguments, each as it stands.
void addArgs(Process& tool, const ToolArgs& args);

}  // namespace vd
