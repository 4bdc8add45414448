export { tones, toneProperty } from "./tones";
export { Button, buttonVariants, buttonLooks, buttonSizes, type ButtonLook, type ButtonSize, type ButtonProps } from "./Button";
