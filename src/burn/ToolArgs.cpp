/*
 * Builds the argument lists for cdrecord, cdrdao, growisofs and readcd. Each builder fills its
 * list from front to back, because the tools depend on the order: a command or the configured
 * arguments first, the track or target device towards the end. The cdrecord write and copy share
 * one helper for their common options, and both copy builders find their source through the same
 * reader lookup. The kind of job is decided by the session's first path: a directory means data,
 * anything else is passed on as finished tracks or an image.
 */
#include "burn/ToolArgs.h"

#include "runtime/Exception.h"
#include "runtime/Text.h"

namespace vd {

using namespace driver;

namespace {

void append(ToolArgs& args, const std::string& configured) {
  for (std::string& piece : splitWords(configured)) args.push_back(std::move(piece));
}

// A job may have no session; the empty string then stands for "no path", so callers need no null
// check of their own.
std::string firstPath(const BurnContext& ctx) {
  return ctx.session ? ctx.session->firstPath() : std::string();
}

// The options a write and a copy share, after the configured arguments.
void appendWriteOptions(ToolArgs& args, const BurnContext& ctx, const WriterStatus& writer) {
  if (ctx.config.getActiveBoolean("useBurnFree") && writer.burnFree)
    args.push_back("driveropts=burnfree");
  if (laserOff(ctx)) args.push_back("-dummy");
  // A negative value means no option at all, while 0 is still passed as "gracetime=0".
  const int grace = gracetimeArgument(ctx.config);
  if (grace >= 0) args.push_back("gracetime=" + std::to_string(grace));
  if (!ctx.options.closeCD) args.push_back("-multi");
  args.push_back("speed=" + std::to_string(writeSpeed(ctx)));
  args.push_back("-v");
}

// The reference points into the context's own writer list, so it lasts only as long as that list
// is unchanged.
const WriterEntry& readerOf(const BurnContext& ctx) {
  return ctx.config.writers[static_cast<size_t>(heldReader(ctx))];
}

}  // namespace

// This test must stay the same as the one in cdrecordWriteArgs; otherwise a caller could feed
// standard input while cdrecord was told to read a file, or the reverse.
bool writesImageOnTheFly(const BurnContext& ctx) {
  return isDirectory(firstPath(ctx)) && ctx.config.imageOnTheFly;
}

ToolArgs cdrecordWriteArgs(const BurnContext& ctx, const HeldWriter& writer) {
  ToolArgs a;
  append(a, ctx.config.getActiveValue("cdrecordArgs"));
  if (ctx.options.overburn) append(a, ctx.config.getActiveValue("overburnSupportArgs"));
  appendWriteOptions(a, ctx, writer.status);

  const std::string first = firstPath(ctx);
  if (isDirectory(first)) {
    if (ctx.config.imageOnTheFly) {
      // The size counts sectors (the "s" suffix) and must be known before this call, since
      // cdrecord cannot measure a stream.
      const int size = writer.status.imageSize;
      a.push_back("tsize=" + std::to_string(size) + "s");
      a.push_back("-waiti");
      // Short images are padded up to 512 sectors: a size of 200 gives "padsize=312s", while 512
      // or more gives no padding option.
      if (512 - size > 0) a.push_back("padsize=" + std::to_string(512 - size) + "s");
      a.push_back("-data");
      a.push_back("-");
    } else {
      a.push_back("-data");
      a.push_back(writer.entry().imageFile);
    }
  } else if (first.find(".wav") != std::string::npos) {
    a.push_back("-pad");
    if (ctx.options.DAO) a.push_back("-dao");
    if (ctx.options.trackInfoFiles) {
      a.push_back("-text");
      a.push_back("-useinfo");
    }
    // No null check is needed here: a path containing ".wav" can only have come from a session.
    for (const std::string& track : ctx.session->tracks) a.push_back(track);
  } else {
    a.push_back("-data");
    a.push_back("-pad");
    if (ctx.session)
      for (const std::string& track : ctx.session->tracks) a.push_back(track);
  }
  return a;
}

ToolArgs cdrecordCopyArgs(const BurnContext& ctx, const HeldWriter& writer) {
  ToolArgs a;
  append(a, ctx.config.getActiveValue("cdrecordArgs"));
  appendWriteOptions(a, ctx, writer.status);
  a.push_back("-isosize");
  a.push_back(readerOf(ctx).writerRawDevice);
  return a;
}

ToolArgs cdrecordBlankArgs(const BurnContext& ctx, const std::string& mode) {
  ToolArgs a{"blank=" + mode};
  const int grace = gracetimeArgument(ctx.config);
  if (grace >= 0) a.push_back("gracetime=" + std::to_string(grace));
  a.push_back("speed=" + std::to_string(writeSpeed(ctx)));
  a.push_back("-v");
  return a;
}

ToolArgs cdrdaoCopyArgs(const BurnContext& ctx, const HeldWriter& writer) {
  // "copy" is cdrdao's command word and has to come before the options, so the configured
  // arguments follow it.
  ToolArgs a{"copy", "-n", "--on-the-fly"};
  append(a, ctx.config.getActiveValue("cdrdaoArgs"));
  if (laserOff(ctx)) a.push_back("--simulate");
  a.push_back("--speed");
  a.push_back(std::to_string(writeSpeed(ctx)));
  a.push_back("-v");
  a.push_back("2");
  const WriterEntry& reader = readerOf(ctx);
  a.push_back("--source-device");
  a.push_back(reader.device);
  a.push_back("--device");
  a.push_back(writer.entry().device);
  return a;
}

ToolArgs growisofsWriteArgs(const BurnContext& ctx, const HeldWriter& writer) {
  const JobOptions& o = ctx.options;
  const std::string first = firstPath(ctx);
  const bool directory = isDirectory(first);
  const std::string& raw = writer.entry().writerRawDevice;
  const bool fresh = o.blankTOC || o.format;
  ToolArgs a;
  // -Z starts the disc anew and -M adds a session. Only a directory can be added, and only when no
  // fresh start is asked for; any isBlank value other than 1 counts as a written disc.
  a.push_back((fresh || !directory || writer.status.isBlank == 1) ? "-Z" : "-M");
  // An image is joined to the device as "device=image"; for a directory the device stands alone,
  // and the image tool's options follow later.
  a.push_back(directory ? raw : raw + "=" + first);
  a.push_back(fresh ? "-use-the-force-luke=notray,tty" : "-use-the-force-luke=notray");
  if (laserOff(ctx)) a.push_back("-dry-run");
  if (ctx.config.getActiveBoolean("overburnSupport")) a.push_back("-overburn");
  if (o.speed > 0) a.push_back("-speed=" + std::to_string(o.speed));
  // -dvd-video is meant for the image tool, so it comes last, and only if the tree really has a
  // VIDEO_TS directory in either spelling.
  if (o.DVDVideo && directory) {
    const std::string root = ctx.session->imageRoot();
    if (isDirectory(stripTrailingSlashes(root + "/VIDEO_TS")) ||
        isDirectory(stripTrailingSlashes(root + "/video_ts")))
      a.push_back("-dvd-video");
  }
  return a;
}

ToolArgs growisofsBlankArgs(const BurnContext& ctx, const HeldWriter& writer,
                            const std::string& mode, const std::string& blankDir) {
  const std::string& raw = writer.entry().writerRawDevice;
  ToolArgs a{"-Z"};
  if (mode == "all") {
    a.push_back(raw + "=/dev/zero");
  } else {
    a.push_back(raw);
    a.push_back(blankDir);
  }
  a.push_back("-use-the-force-luke");
  if (laserOff(ctx)) a.push_back("-dry-run");
  if (ctx.options.speed > 0) a.push_back("-speed=" + std::to_string(ctx.options.speed));
  return a;
}

ToolArgs readcdArgs(const BurnContext& ctx, const HeldWriter& writer, const std::string& target) {
  const WriterEntry& entry = writer.entry();
  return {"dev=" + entry.device,
          "speed=" + std::to_string(ctx.config.getActiveInt(entry.keyPrefix + ".CD")),
          "sectors=0-1", "f=" + target};
}

void addArgs(Process& tool, const ToolArgs& args) {
  for (const std::string& arg : args) tool.addArg(arg);
}

}  // namespace vd
