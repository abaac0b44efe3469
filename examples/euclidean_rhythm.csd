<CsoundSynthesizer>
; A Euclidean rhythm: a number of hits spread as evenly as they go over a number of steps,
; one step per clock pulse (3 hits in 8 steps: x . . x . . x .).
;   input 1    clock: each rising edge above 1 V moves to the next step
;   input 2    reset: a rising edge above 1 V goes back to the first step
;   knob 1     steps in the pattern: 1 (0) to 16 (1)
;   knob 2     hits: none (0) to every step (1)
;   knob 3     rotation: starts the pattern that many steps later, 0 to steps - 1
;   output 1   the clock pulses that fall on hits, 10 V
;   output 2   the clock pulses that fall on rests, 10 V
;   output 3   a 10 V pulse at the first step of the pattern
;   light 1    green on a hit, red on a rest; light 2 blue at the first step
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Clock", "in1.name"
chnset "Reset", "in2.name"
chnset "Steps", "k1.name"
chnset "steps", "k1.unit"
chn_k "k1", 1, 1, 8, 1, 16
chnset "Hits", "k2.name"
chnset "Rotation", "k3.name"
chnset "Hits", "out1.name"
chnset "Rests", "out2.name"
chnset "First step", "out3.name"

instr 1
  ; What the display shows while the script runs.
  prints "Euclidean rhythm: clock in 1, reset in 2; knob 1 steps, 2 hits, 3 rotation; out 1 hits, 2 rests\n"
  kclock  chnget "in1"
  kreset  chnget "in2"
  ksteps  = round(chnget:k("k1"))
  khits   = round(chnget:k("k2") * ksteps)
  krotate = min(round(chnget:k("k3") * ksteps), ksteps - 1)

  ; The step playing; -1 before the first pulse.
  kstep init -1
  if trigger(kreset, 1, 0) == 1 then
    kstep = -1
  endif
  if trigger(kclock, 1, 0) == 1 then
    kstep = (kstep + 1) % ksteps
  endif
  ; Step i is a hit when i * hits, wrapped to the steps, falls below hits: that spreads the
  ; hits evenly, the first on step 0.
  kplace  = (kstep + ksteps - krotate) % ksteps
  khit    = ((kplace * khits) % ksteps < khits ? 1 : 0)
  khigh   = (kclock > 1 && kstep >= 0 ? 1 : 0)
  chnset khigh * khit * 10, "out1"
  chnset khigh * (1 - khit) * 10, "out2"
  chnset (khigh * (kstep == 0 ? 10 : 0)), "out3"
  chnset khigh * khit, "l1g"
  chnset khigh * (1 - khit), "l1r"
  chnset (kstep == 0 ? 1 : 0), "l2b"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
