<CsoundSynthesizer>
; A Scriblet script. Csound runs it one control period (ksmps frames) at a time and
; exchanges values with the module through named channels, one set per row n = 1..6:
;   in1..in6    audio  input jacks, in volts                       (read with chnget)
;   out1..out6  audio  output jacks, in volts (divided by 0dbfs)   (write with chnmix)
;   k1..k6      knobs, 0 to 1 or in the range that chn_k gives     (read)
;   s1..s6      push switches, 1 while pressed, else 0             (read)
;   l1r..l6b    row lights, red/green/blue, 0 to 1                 (write)
;   sl1r..sl6b  lights inside the switches, red/green/blue         (write)
;   k1.name, k1.unit, s1.name, in1.name, out1.name, ...
;               a control's name (and a knob's unit) on the panel, text (write in the header)
;   chn_k "k1", 1, itype, idflt, imin, imax
;               a knob's range and default (itype 2 linear, 3 exponential, 1 whole steps)
; What the module sets in one period reaches the script in the next one. The outputs are
; cleared after every period, so chnmix adds voices and instruments into one output (chnset
; would replace what another wrote). Modular audio is about +-5 volts.
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32      ; frames per period: smaller reacts sooner, larger costs less
nchnls = 1
0dbfs = 1       ; with 1, a channel value of 1 is 1 volt at the output

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Pitch", "k1.name"
chnset "Hz", "k1.unit"
chn_k "k1", 1, 3, 440, 110, 1760
chnset "Light", "s1.name"
chnset "Out", "out1.name"

instr 1
  ; What the display shows while the script runs.
  prints "Template: knob 1 tunes the sine on output 1, input 1 is added to it\n"
  ; Row 1: input 1 plus a sine whose pitch follows knob 1, on output 1.
  ain    chnget "in1"
  kpitch chnget "k1"
  asine oscili 5, kpitch                 ; 5 V peak, 110 Hz to 1760 Hz
  chnmix ain, "out1"
  chnmix asine, "out1"
  ; Row 1's light shows the knob's place in its range in green.
  chnset log(kpitch / 110) / log(16), "l1g"
  ; Switch 1 lights red while it is held.
  kpress chnget "s1"
  chnset kpress, "sl1r"
endin
</CsInstruments>
<CsScore>
i1 0 z          ; z: plays until the script is stopped
</CsScore>
</CsoundSynthesizer>
