<CsoundSynthesizer>
; A granular freezer: it keeps the last 2.7 s of input 1; while frozen, it stops listening and
; plays the moment where it froze as a cloud of short overlapping grains, for as long as you like.
;   input 1    the sound, ±5 V
;   input 2    freeze gate: frozen while above 1 V
;   switch 1   hold to freeze too
;   knob 1     grain length: 10 ms (0) to 300 ms (1), 55 ms in the middle
;   knob 2     spread: grains taken from the frozen moment only (0) to up to 0.5 s around it (1)
;   knob 3     pitch of the grains: an octave down (0) to an octave up (1), as played in the middle
;   output 1   the input while not frozen, the grains while frozen (faded over 20 ms)
;   output 2   the grains alone, always: while not frozen, a cloud trailing the live input
;   light 1    blue while frozen
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Freeze", "in2.name"
chnset "Grain length", "k1.name"
chnset "s", "k1.unit"
chn_k "k1", 1, 3, 0.055, 0.01, 0.3
chnset "Spread", "k2.name"
chnset "s", "k2.unit"
chn_k "k2", 1, 2, 0.25, 0, 0.5
chnset "Pitch", "k3.name"
chnset "Freeze", "s1.name"
chnset "Out", "out1.name"
chnset "Grains", "out2.name"

; The recording, 2 ^ 17 frames (2.73 s at 48 kHz), written round and round.
giBuffer ftgen 0, 0, 131072, -2, 0
; Each grain's shape: a Hann window, so that grains start and end silent.
giWindow ftgen 0, 0, 8192, 20, 2

instr 1
  ; What the display shows while the script runs.
  prints "Granular freeze: in 1 sound, freeze with in 2 or switch 1; knob 1 grain, 2 spread, 3 pitch\n"
  ain     chnget "in1"
  kgate   chnget "in2"
  kfrozen = (kgate > 1 || chnget:k("s1") > 0.5 ? 1 : 0)
  kgrain  chnget "k1"
  kspread chnget "k2"
  kpitch  = 2 ^ ((chnget:k("k3") - 0.5) * 2)

  ilength = ftlen(giBuffer)
  ; tablewa writes the period's frames from kwrite on and moves kwrite past them, back to 0 at
  ; the end of the buffer; while frozen, nothing is written and kwrite stands still.
  kwrite init 0
  if kfrozen == 0 then
    kwrite tablewa giBuffer, ain, 0
  endif
  ; Grains start a grain's length and a spread behind the write position, so they never read
  ; across it; each is read at the pitch's speed.
  kstart  = wrap(kwrite / ilength - (kgrain + kspread) * 2 / (ilength / sr), 0, 1)
  kdensity = 4 / kgrain
  ; Seed 1 scatters the grains the same way on every run; 16 starts no grain before its time.
  agrains grain3 sr / ilength * kpitch, kstart, 0, kspread / (ilength / sr), kgrain, \
                 kdensity, 64, giBuffer, giWindow, 0, 0, 1, 16
  ; Four grains overlap at a time, and Hann windows that overlap four times add up to 2.
  agrains = agrains * 0.5
  afade   = a(portk(kfrozen, 0.005))
  chnset ain * (1 - afade) + agrains * afade, "out1"
  chnset agrains, "out2"
  chnset kfrozen, "l1b"
  chnset kfrozen, "sl1b"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
