#!/usr/bin/env bash
# The main job, end to end on an emulated PC: a fresh player, a full firmware
# update with progress, the user's story (the updater program on a PC with the
# driver, music copied to the player's drive), the versions on the player and in the install folder,
# and the player's FAT volume checked and listed by the real FAT tools; then a
# player that is a USB disk of the PC, with music copied to it through the PC.
set -euo pipefail
zq71=${1:?usage: demo.sh PATH-TO-zq71}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lab="$work/lab"

step() { printf '\n== %s\n' "$*"; }

step "A new lab: Windows XP, a second-generation player with 64 MB of flash, 2048 KB reserved"
"$zq71" lab init "$lab" --chip 2610 --size-index 7 --reserved-kb 2048 --os xp

step "The player as the library sees it"
"$zq71" device "$lab" info

step "Versions before the update (the flash has never been prepared)"
"$zq71" device "$lab" versions || true

step "Full update: block map, system area with the install folder's firmware, new FAT volume"
"$zq71" device "$lab" full-update --yes

step "Versions after the update"
"$zq71" device "$lab" versions

step "The block map the library finds now"
"$zq71" device "$lab" scan

step "The player's FAT volume, exported from the flash image and checked by fsck.fat and mtools"
"$zq71" player "$lab" export-volume "$work/volume.img"
# fsck.fat's one complaint is expected: the boot record carries no extended boot signature, so no label.
fsck.fat -n "$work/volume.img" || true
MTOOLS_SKIP_CHECK=1 mdir -i "$work/volume.img" ::

step "The user's story: a player on a Windows XP PC with the driver hvscsi, updated with HvMp3Upgrade"
story="$work/story"
"$zq71" lab init "$story" --chip 2610 --size-index 7 --reserved-kb 2048 --os xp --link zu3diz
# The player comes with a volume but without firmware in its system area.
"$zq71" device "$story" quick-format --yes >/dev/null
"$zq71" pc "$story" plug
# The updater finds no firmware on the player (its message is answered with OK),
# then a full update: the warning is answered with OK, the bars move to Complete.
"$zq71" run "$story" HvMp3Upgrade --transcript "$work/update.txt" \
    --do "answer OK; wait Start is enabled; click Start; answer OK; wait 1013 Complete; click Close"
echo "-- the dialog as it opened:"
awk '/^== dialog/{n++} n==1' "$work/update.txt" | sed -n '1,/^$/p'
echo "-- the update, one line per change of its phase and bars (1013 phase, 1011 file bar, 1014 overall bar):"
grep -E '^  (1013|1011|1014) ' "$work/update.txt" | paste - - - | uniq | sed 's/  */ /g' | head -60
echo "-- the versions at the end:"
grep -E '^  (1015|1016) ' "$work/update.txt" | tail -2

step "Music copied to the player's drive through the PC, listed, and the flash judged by fsck.fat and mtools"
album="$work/Album"
mkdir -p "$album"
for t in 01 02 03; do head -c 200000 /dev/urandom >"$album/Track $t.mp3"; done
"$zq71" pc "$story" put "$album" 'E:\Album'
"$zq71" pc "$story" ls 'E:\Album'
"$zq71" player "$story" export-volume "$work/story.img"
fsck.fat -n "$work/story.img" || true
MTOOLS_SKIP_CHECK=1 mdir -/ -i "$work/story.img" ::
MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/story.img" "::/Album/Track 02.mp3" "$work/track.mp3"
cmp "$work/track.mp3" "$album/Track 02.mp3" && echo "Track 02.mp3 read back by mtools is byte-identical"

step "The same player as a USB disk of the lab's PC: a second lab whose player is a mass-storage device"
disk="$work/disk"
"$zq71" lab init "$disk" --size-index 7 --os xp --link msc
"$zq71" device "$disk" full-update --yes >/dev/null
"$zq71" pc "$disk" plug
"$zq71" pc "$disk" drives

step "Copying a music folder to E: through the PC's Win32 calls, the FAT file system and the player's translation layer"
music="$work/My Music/Some Artist"
mkdir -p "$music"
head -c 300000 /dev/urandom >"$music/01 - A Long Song Name.mp3"
head -c 120000 /dev/urandom >"$music/TRACK02.MP3"
"$zq71" pc "$disk" put "$work/My Music" 'E:\My Music'
"$zq71" pc "$disk" ls 'E:\My Music\Some Artist'
"$zq71" pc "$disk" df E:

step "What the flash now holds, judged by fsck.fat and mtools"
"$zq71" player "$disk" export-volume "$work/disk.img"
fsck.fat -n "$work/disk.img" || true
MTOOLS_SKIP_CHECK=1 mdir -/ -i "$work/disk.img" ::
MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/disk.img" "::/My Music/Some Artist/TRACK02.MP3" "$work/back.mp3"
cmp "$work/back.mp3" "$music/TRACK02.MP3" && echo "TRACK02.MP3 read back by mtools is byte-identical"
