#include "access_decision.h"

AccessDecision decideAccess(const ProgramStanding& program, bool shutOff) {
    AccessDecision decision;
    // The shut-off comes first: "all web cams are shut down" must hold for processes whose
    // program cannot be identified too.
    if (shutOff) {
        decision.block = true;
        return decision;
    }
    if (!program.identified) {
        // Nobody can tell which program this is, so nobody can decide for it: it gets no
        // verdict and the driver keeps refusing it. Allowing it would hand the camera to any
        // program this user cannot look into.
        return decision;
    }
    if (!program.listsApply) {
        // Neither taken from the lists nor written to them: another user's sandbox may call
        // itself by any app's name.
        if (!program.answeredAllowed) {
            decision.askUser = true;
            return decision;
        }
        decision.block = !*program.answeredAllowed;
        decision.allow = *program.answeredAllowed;
        return decision;
    }
    if (!program.allowed && !program.blocked) {
        decision.askUser = true;
        decision.keepAnswer = true;
        return decision;
    }
    // A program on both lists gets both verdicts, the block first.
    decision.noteProcess = true;
    decision.block = program.blocked;
    decision.allow = program.allowed;
    decision.announce = program.allowed && !program.announced;
    return decision;
}
