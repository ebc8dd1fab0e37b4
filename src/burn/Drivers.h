// All tool drivers in one include, for the burn orchestration.
//
// Every driver takes the handler's BurnContext and works on the writer held
// by the calling thread (findByThread; "Internal error: Has no writer" when
// there is none). Each returns normally on success and throws an Exception
// with the message to show otherwise.
//
//   Inspection  noDisc, readATIP, readMultisessionInfo, readTOC,
//               readISOHeader, run_readcd, verify, ejectWriter,
//               ejectReader, loadWriter                    (Inspection.h)
//   Identity    isMediumOK, checkMediumSupport, getSupportedMedia,
//               sendClientOptions, reportWriterStatus      (MediumIdentity.h)
//   Image       startMkisofs, run_mkisofs, createISOImage  (Mkisofs.h)
//   CD          run_cdrecord (with run_cdrecord2), run_cdrecordCopy,
//               run_cdrecordBlankCD                        (Cdrecord.h)
//   CD copy     run_cdrdaoCopy                             (Cdrdao.h)
//   DVD         run_cdrecordBlank (DVD or CD), writeDVD, growisofs,
//               run_DVDplusRW_format, run_DVDplusRW_mediainfo  (DVD.h)
#pragma once

#include "burn/BurnContext.h"
#include "burn/Cdrdao.h"
#include "burn/Cdrecord.h"
#include "burn/DVD.h"
#include "burn/Inspection.h"
#include "burn/MediumIdentity.h"
#include "burn/Mkisofs.h"
